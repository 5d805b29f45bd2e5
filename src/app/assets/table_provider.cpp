/*
 * Serves assets from a compiled-in table whose files are stored Brotli-compressed and found
 * through a hashed lookup. TableProvider holds only a reference to the table, so the table must
 * outlive the provider. get() finds one file with find_file and decompresses it on every call,
 * list_files() decompresses every entry, and csp_hashes() joins the table's global script hashes
 * with those of one page. find_file and find_page treat the slot phf::find picks as a candidate
 * only, accepted when its stored path equals the asked one.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "app/assets/embedded.hpp"

namespace trovana::assets {

namespace {

// Compressed input is handed to the decoder at most this many bytes at a time.
constexpr std::size_t kInputChunk = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

class TableProvider final : public AssetProvider {
 public:
  explicit TableProvider(const EmbeddedAssetTable& table) : table_(table) {}

  void setup(shell::App&) override {}

  std::optional<std::string> get(const AssetPath& path) override {
    const EmbeddedFile* file = find_file(table_, path.str());
    if (!file) return std::nullopt;
    return brotli_decode(file->compressed);
  }

  std::vector<std::pair<AssetPath, std::string>> list_files() override {
    std::vector<std::pair<AssetPath, std::string>> out;
    out.reserve(table_.files.size());
    for (const auto& f : table_.files) {
      // A corrupt entry is no file, exactly as get() sees it.
      if (auto bytes = brotli_decode(f.compressed)) out.emplace_back(AssetPath(f.path), std::move(*bytes));
    }
    return out;
  }

  // Global hashes come first, then the page's own; a path that is no page gets the global ones
  // alone.
  std::vector<std::string> csp_hashes(const AssetPath& page) override {
    std::vector<std::string> out(table_.global_script_hashes.begin(), table_.global_script_hashes.end());
    if (const EmbeddedPage* p = find_page(table_, page.str()))
      out.insert(out.end(), p->hashes.begin(), p->hashes.end());
    return out;
  }

 private:
  const EmbeddedAssetTable& table_;
};

}  // namespace

const EmbeddedFile* find_file(const EmbeddedAssetTable& table, std::string_view path) {
  // With no files or no displacements there is nothing to hash into, so the lookup stops before
  // indexing an empty vector.
  if (table.files.empty() || table.file_displacements.empty()) return nullptr;
  const auto& f = table.files[phf::find(table.file_key, table.file_displacements, table.files.size(), path)];
  return f.path == path ? &f : nullptr;
}

const EmbeddedPage* find_page(const EmbeddedAssetTable& table, std::string_view path) {
  if (table.pages.empty() || table.page_displacements.empty()) return nullptr;
  const auto& p = table.pages[phf::find(table.page_key, table.page_displacements, table.pages.size(), path)];
  return p.path == path ? &p : nullptr;
}

std::unique_ptr<AssetProvider> make_table_provider(const EmbeddedAssetTable& table) {
  return std::make_unique<TableProvider>(table);
}

std::optional<std::string> brotli_decode(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::string out;
  // The output starts as large as the input and grows when full: 100 compressed bytes start at
  // 100, then max(200, 256) = 256, then 512. An empty input starts at 0 and grows to 256 on the
  // first round.
  out.resize(compressed.size());
  std::size_t written = 0;
  std::size_t fed = 0;
  const auto* input = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input;

  for (;;) {
    // A new chunk is given only once the decoder has taken all of the previous one.
    if (available_in == 0 && fed < compressed.size()) {
      next_in = input + fed;
      available_in = std::min(kInputChunk, compressed.size() - fed);
      fed += available_in;
    }
    if (written == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 256));
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    // The decoder moved next_out and shrank available_out, so the buffer size minus what is left
    // is the total written so far.
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The stream ended while input remains unread: the entry counts as corrupt.
        if (available_in != 0 || fed != compressed.size()) return std::nullopt;  // bytes after the stream
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input was fed and the decoder still wants more; calling it again would bring nothing
        // new, so this ends the loop.
        if (fed == compressed.size()) return std::nullopt;  // truncated
        break;
      // The next round grows the buffer, since written then equals its size.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace trovana::assets
