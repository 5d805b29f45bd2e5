/*
 * Builds the provider over the compiled-in table.
 */
#include "app/assets/embedded.hpp"

namespace trovana::assets {

std::unique_ptr<AssetProvider> make_embedded_provider() {
  return make_table_provider(embedded_asset_table());
}

}  // namespace trovana::assets
