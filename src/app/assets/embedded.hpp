#pragma once
// The web bundle compiled into the program: a read-only table generated at build time from
// web/dist-native by tools/embed, and the provider that serves from it.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/assets/phf.hpp"
#include "app/assets/provider.hpp"

namespace trovana::assets {

struct EmbeddedFile {
  std::string_view path;        // AssetPath text, e.g. "/index.html"
  std::string_view compressed;  // the file's bytes as one brotli stream
  // Lower-case hex SHA-256 of the uncompressed bytes, so a bundle update can take a file it already
  // has from here instead of downloading it.
  std::string_view sha256;
};

struct EmbeddedPage {
  std::string_view path;                     // AssetPath text of an HTML page
  std::span<const std::string_view> hashes;  // its inline scripts' hash sources, in document order
};

struct EmbeddedAssetTable {
  // File map: files[phf::find(file_key, file_displacements, files.size(), path)].
  std::uint64_t file_key;
  std::span<const phf::Displacement> file_displacements;
  std::span<const EmbeddedFile> files;
  // One "'sha256-...'" source per script file of the bundle, in path order.
  std::span<const std::string_view> global_script_hashes;
  // Page map, same scheme as the file map.
  std::uint64_t page_key;
  std::span<const phf::Displacement> page_displacements;
  std::span<const EmbeddedPage> pages;
};

// The table compiled into the program (library trovana_embedded).
[[nodiscard]] const EmbeddedAssetTable& embedded_asset_table();

// The provider over the compiled-in table.
[[nodiscard]] std::unique_ptr<AssetProvider> make_embedded_provider();

// A provider over any table of the same form (the compiled-in one, or a test's own).
[[nodiscard]] std::unique_ptr<AssetProvider> make_table_provider(const EmbeddedAssetTable& table);

// Exact lookups in a table; nothing when the path has no entry.
[[nodiscard]] const EmbeddedFile* find_file(const EmbeddedAssetTable& table, std::string_view path);
[[nodiscard]] const EmbeddedPage* find_page(const EmbeddedAssetTable& table, std::string_view path);

// Decodes one brotli stream, fed to the decoder in pieces of at most 4096 bytes, into a buffer that
// starts with the compressed length as capacity. Nothing on any decoding error, on a truncated
// stream and on bytes after the end of the stream.
[[nodiscard]] std::optional<std::string> brotli_decode(std::string_view compressed);

}  // namespace trovana::assets
