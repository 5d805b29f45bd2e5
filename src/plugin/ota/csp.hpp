#pragma once
// Script hashes of a page's inline scripts, in the hash-source form of a content security policy.
// The build-time generator uses this for the embedded pages and bundle verification for
// downloaded ones, so both compute exactly what the web view computes.
#include <string>
#include <string_view>
#include <vector>

namespace trovana::ota {

// "'sha256-" + base64(SHA-256 of `script` after line-ending normalisation) + "'"
[[nodiscard]] std::string script_hash_source(std::string_view script);

// One source per non-blank inline script element of the page, in document order.
[[nodiscard]] std::vector<std::string> script_hashes(std::string_view page_bytes);

}  // namespace trovana::ota
