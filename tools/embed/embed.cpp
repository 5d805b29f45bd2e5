// Build-time generator of the embedded web bundle: reads every file of the web bundle directory,
// compresses it with brotli and writes one C++ source that defines embedded_asset_table() — the
// file map, the script hashes of every script file and the inline-script hashes of every page.
//
//   trovana_embed [--quality N] [--name FUNCTION] <web bundle directory> <output .cpp>
//
// FUNCTION (default embedded_asset_table) names the emitted accessor, so tests can compile a
// table of their own next to the program's.
//
// The output depends only on the directory's content (files are taken in byte order of their
// paths, the map keys are searched from 0 upwards), so repeated builds produce the same source.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/assets/phf_build.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "plugin/ota/csp.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace phf = trovana::assets::phf;

struct Input {
  std::string path;  // "/assets/app.js"
  std::string compressed;
  std::size_t size = 0;
  std::string sha256;  // lower-case hex of the uncompressed bytes
};

std::optional<std::string> compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// A C++ string literal for arbitrary bytes, split into lines; escapes are fixed-width octal so the
// next character can never extend them.
void append_literal(std::string& out, std::string_view bytes) {
  constexpr std::size_t kLine = 100;
  std::size_t column = 0;
  out += '"';
  for (unsigned char c : bytes) {
    if (column >= kLine) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      out += fmt::format("\\{:03o}", c);
      column += 4;
    }
  }
  out += '"';
}

std::string literal(std::string_view bytes) {
  std::string s;
  append_literal(s, bytes);
  return s;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "trovana_embed: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  int quality = BROTLI_MAX_QUALITY;
  std::string function = "embedded_asset_table";
  const std::string usage =
      "usage: trovana_embed [--quality N] [--name FUNCTION] <web bundle directory> <output .cpp>";
  while (args.size() >= 2 && args[0].starts_with("--")) {
    if (args[0] == "--quality") {
      quality = std::atoi(std::string(args[1]).c_str());
      if (quality < BROTLI_MIN_QUALITY || quality > BROTLI_MAX_QUALITY)
        return fail("quality must be 0 to 11");
    } else if (args[0] == "--name") {
      function = std::string(args[1]);
      const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
      if (function.empty() || std::isdigit(static_cast<unsigned char>(function[0])) ||
          !std::all_of(function.begin(), function.end(), word)) {
        return fail("--name needs a C++ identifier");
      }
    } else {
      return fail(usage);
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2) return fail(usage);
  const stdfs::path root(args[0]);
  const stdfs::path output(args[1]);

  std::vector<stdfs::path> files;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) return fail(fmt::format("{}: {}", root.string(), ec.message()));
  if (files.empty()) return fail(fmt::format("{}: no files", root.string()));

  std::vector<Input> inputs;
  std::vector<std::string> global_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  std::vector<std::pair<std::string, stdfs::path>> named;
  for (const auto& f : files) named.emplace_back("/" + f.lexically_relative(root).generic_string(), f);
  std::sort(named.begin(), named.end());

  for (const auto& [path, file] : named) {
    auto bytes = trovana::fs::read_file(file);
    if (!bytes) return fail(fmt::format("{}: {}", file.string(), bytes.error()));
    auto compressed = compress(*bytes, quality);
    if (!compressed) return fail(fmt::format("{}: brotli compression failed", file.string()));
    inputs.push_back({path, std::move(*compressed), bytes->size(),
                      trovana::crypto::hex_lower(trovana::crypto::sha256(*bytes))});
    if (path.ends_with(".js") || path.ends_with(".mjs")) {
      global_hashes.push_back("'sha256-" + trovana::crypto::base64_encode(trovana::crypto::sha256(*bytes)) +
                              "'");
    }
    if (path.ends_with(".html")) pages.emplace_back(path, trovana::ota::script_hashes(*bytes));
  }

  std::vector<std::string> file_keys, page_keys;
  for (const auto& in : inputs) file_keys.push_back(in.path);
  for (const auto& p : pages) page_keys.push_back(p.first);
  const auto file_map = phf::build(file_keys);
  const auto page_map = phf::build(page_keys);
  if (!file_map || !page_map) return fail("no displacement found for the file map");

  std::size_t total = 0, compressed_total = 0;
  std::string src;
  src += "// Generated by tools/embed from the web bundle directory; do not edit.\n";
  src += "#include \"app/assets/embedded.hpp\"\n\nnamespace trovana::assets {\nnamespace {\n\n";
  src += "using namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    total += inputs[i].size;
    compressed_total += inputs[i].compressed.size();
    src += fmt::format("// {} ({} bytes, {} compressed)\nconstexpr char kData{}[] =\n    ", inputs[i].path,
                       inputs[i].size, inputs[i].compressed.size(), i);
    append_literal(src, inputs[i].compressed);
    src += ";\n\n";
  }
  const auto emit_displacements = [&](std::string_view name, const phf::Layout& m) {
    src += fmt::format("constexpr phf::Displacement {}[] = {{\n", name);
    for (const auto& d : m.displacements) src += fmt::format("    {{{}, {}}},\n", d.d1, d.d2);
    src += "};\n\n";
  };
  emit_displacements("kFileDisplacements", *file_map);
  src += "constexpr EmbeddedFile kFiles[] = {\n";
  for (std::size_t slot = 0; slot < inputs.size(); ++slot) {
    const std::size_t i = file_map->order[slot];
    src += fmt::format("    {{{}sv, std::string_view(kData{}, {}), \"{}\"sv}},\n", literal(inputs[i].path), i,
                       inputs[i].compressed.size(), inputs[i].sha256);
  }
  src += "};\n\n";

  if (!global_hashes.empty()) {
    src += "constexpr std::string_view kGlobalScriptHashes[] = {\n";
    for (const auto& h : global_hashes) src += fmt::format("    {}sv,\n", literal(h));
    src += "};\n\n";
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].second.empty()) continue;
    src += fmt::format("// {}\nconstexpr std::string_view kPageHashes{}[] = {{\n", pages[i].first, i);
    for (const auto& h : pages[i].second) src += fmt::format("    {}sv,\n", literal(h));
    src += "};\n";
  }
  if (!pages.empty()) {
    src += "\n";
    emit_displacements("kPageDisplacements", *page_map);
    src += "constexpr EmbeddedPage kPages[] = {\n";
    for (std::size_t slot = 0; slot < pages.size(); ++slot) {
      const std::size_t i = page_map->order[slot];
      const std::string hashes = pages[i].second.empty()
                                     ? std::string("{}")
                                     : fmt::format("std::span<const std::string_view>(kPageHashes{})", i);
      src += fmt::format("    {{{}sv, {}}},\n", literal(pages[i].first), hashes);
    }
    src += "};\n\n";
  }

  src += "constexpr EmbeddedAssetTable kTable{\n";
  src += fmt::format(
      "    .file_key = {}u,\n    .file_displacements = kFileDisplacements,\n    .files = kFiles,\n",
      file_map->key);
  src +=
      fmt::format("    .global_script_hashes = {},\n", global_hashes.empty() ? "{}" : "kGlobalScriptHashes");
  if (pages.empty()) {
    src += "    .page_key = 0,\n    .page_displacements = {},\n    .pages = {},\n";
  } else {
    src += fmt::format(
        "    .page_key = {}u,\n    .page_displacements = kPageDisplacements,\n    .pages = kPages,\n",
        page_map->key);
  }
  src += "};\n\n}  // namespace\n\n";
  src += fmt::format("// {} files, {} bytes, {} bytes compressed\n", inputs.size(), total, compressed_total);
  src += fmt::format(
      "const EmbeddedAssetTable& {}() {{ return kTable; }}\n\n}}  // namespace trovana::assets\n", function);

  stdfs::path tmp = output;
  tmp += ".tmp";
  if (auto st = trovana::fs::write_file_atomic(output, tmp, src); !st) {
    return fail(fmt::format("{}: {}", output.string(), st.error()));
  }
  std::printf("trovana_embed: %zu files, %zu bytes, %zu compressed (quality %d)\n", inputs.size(), total,
              compressed_total, quality);
  return 0;
}
