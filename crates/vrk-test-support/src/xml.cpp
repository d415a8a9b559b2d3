// Well-formed XML; see vrk/testing/xml.h.
#include "vrk/testing/xml.h"

#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::testing {

// Writes the document to a scratch folder and runs xmllint on it, returning an empty string when
// that succeeds and otherwise its exit status and standard error.
std::string xml_faults(std::string_view document) {
  const ScratchFolder folder;
  const std::string path = folder / "document.xml";
  write_file(path, document);
  const Ran ran = run_program({.path = "/usr/bin/xmllint", .args = {"--noout", path}});
  if (ran.status == 0) return "";
  return "xmllint, exit status " + std::to_string(ran.exit_code()) + ": " + ran.err;
}

}  // namespace vrk::testing
