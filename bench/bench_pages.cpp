#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "config/embedded_assets.h"
#include "config/page_server.h"

namespace {

// Every window load pays one decompression of its page; the largest page bounds that cost.
std::string_view largest_page() {
  const kestrovia::config::EmbeddedAsset* largest = nullptr;
  for (const auto& asset : kestrovia::config::all_assets()) {
    if (asset.path.ends_with(".html") && (!largest || asset.raw_size > largest->raw_size)) largest = &asset;
  }
  return largest->path;
}

void BM_ServeLargestPage(benchmark::State& state) {
  const std::string_view path = largest_page();
  state.SetLabel(std::string(path));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrovia::config::serve_page(path));
  }
}
BENCHMARK(BM_ServeLargestPage);

}  // namespace
