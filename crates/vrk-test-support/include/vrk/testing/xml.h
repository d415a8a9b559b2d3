// Well-formed XML as xmllint sees it, for the tests of the documents the
// project writes (JUnit reports, the heat map). Starts xmllint; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vrk::testing {

// What xmllint finds wrong with `document`: empty when it reads it as
// well-formed XML, its complaint and exit status otherwise. Throws
// std::runtime_error when xmllint cannot be run.
std::string xml_faults(std::string_view document);

}  // namespace vrk::testing
