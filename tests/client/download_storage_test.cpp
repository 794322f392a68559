// Where a download keeps its chunks until the file is written: packed into shared
// blocks, huge-page blocks once the file is large, and a block of its own for an
// outsized chunk. Whatever the layout, the file comes out byte for byte in index order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protocol/download_state.h"
#include "protocol/messages.h"

namespace pellar {
namespace {

// Data for chunk `index` of `size` bytes, different for every index.
std::string chunkData(uint32_t index, size_t size) {
    std::string out(size, '\0');
    uint32_t x = index * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string written(const DownloadState& s) {
    std::string out;
    EXPECT_TRUE(s.forEachChunk([&](ByteView data) {
        out += toText(data);
        return true;
    }));
    return out;
}

struct Layout {
    const char* name;
    uint32_t count;
    size_t (*sizeOf)(uint32_t index);
};

class DownloadStorageTest : public ::testing::TestWithParam<Layout> {};

// Chunks arrive in a shuffled order with their duplicates; the file is the chunks in
// index order, the first data of each kept.
TEST_P(DownloadStorageTest, FileIsTheChunksInIndexOrder) {
    const Layout& layout = GetParam();
    std::vector<uint32_t> order(layout.count);
    for (uint32_t i = 0; i < layout.count; ++i) order[i] = i;
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);

    DownloadState s(layout.count);
    std::string expected;
    for (uint32_t i = 0; i < layout.count; ++i) expected += chunkData(i, layout.sizeOf(i));
    for (uint32_t i : order) {
        ASSERT_EQ(s.accept(downloadChunkPayload(i, asBytes(chunkData(i, layout.sizeOf(i))))), i);
        // A repeat with other data changes nothing.
        if (i % 5 == 0) {
            ASSERT_EQ(s.accept(downloadChunkPayload(i, asBytes("other"))), std::nullopt);
        }
    }
    ASSERT_TRUE(s.complete());
    const std::string file = written(s);
    ASSERT_EQ(file.size(), expected.size());
    EXPECT_TRUE(file == expected) << "the file differs from the chunks in index order";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DownloadStorageTest,
    ::testing::Values(
        // Past four megabytes: shared blocks first, then huge-page blocks.
        Layout{"EightMegabytesOfFullChunks", 8192, [](uint32_t) -> size_t { return 1024; }},
        // Sizes that leave blocks with unused tails, and empty chunks among them.
        Layout{"MixedSizes", 3000, [](uint32_t i) -> size_t { return (i * 7919u) % 8188u; }},
        // Chunks too large to share a block, between small ones.
        Layout{"OutsizedChunks", 40,
               [](uint32_t i) -> size_t { return i % 4 == 0 ? 65536 + 1000 * i : 100 + i; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellar
