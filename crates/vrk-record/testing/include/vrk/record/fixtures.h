// Records for tests: a run with every kind of line, built from values, so
// that the record's own tests and the lab's ingest tests start from the
// same record and change only what they look at. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "vrk/record.h"

namespace vrk::record::testing {

// The lines of a run of `host` with id `run_id` on cards 0 and 1: its
// header; each of `tests` passing on card 0 at the first attempt, except
// "reduction_works", which fails on card 1 and passes on card 0 at the
// second (verdict passed on another card); the GEMM figures of
// "blocked_gemm_works"; card 1 taken out of service; and the end object.
// Texts hold quotes, a backslash, a line feed and non-ASCII characters.
std::vector<Line> sample_run(const std::string& run_id, const std::string& host = "lab-host-7");

// The lines encoded and joined: the record's whole text.
std::string record_text(const std::vector<Line>& lines);

// A run id made from `n`, 32 hex digits.
std::string run_id_of(unsigned n);

// What an independent validator (Debian's python3-jsonschema) finds wrong
// with the lines of the record file at `path` against the record's JSON
// Schema: one line per line it refuses, and the validator's own errors;
// empty when every line is valid. Throws when the validator cannot be run.
std::string schema_problems(const std::string& path);

}  // namespace vrk::record::testing
