// A pending file asked to write past the page cache: whatever mix of aligned
// and unaligned writes it gets (a pack's whole pages, its short tail, a
// buffer that does not start on a page), the file ends with exactly the
// bytes written, in order.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "install_folder.h"
#include "temp_install_dir.h"

namespace quen {
namespace {

constexpr std::size_t kPage = PendingFile::kDiskAlignment;

// Page-aligned memory of its own, as the delta decoder's buffers are.
class AlignedBytes {
public:
    explicit AlignedBytes(std::size_t size) : size_(size) {
        data_ = static_cast<unsigned char*>(
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (std::size_t i = 0; i < size; ++i)
            data_[i] = static_cast<unsigned char>(i * 7 + i / 4093);
    }
    ~AlignedBytes() { ::munmap(data_, size_); }
    const unsigned char* data() const { return data_; }

private:
    unsigned char* data_;
    std::size_t size_;
};

struct Write {
    std::size_t from;  // offset into the aligned source
    std::size_t size;
};

struct DirectCase {
    const char* name;
    std::vector<Write> writes;
};

class PendingFileDirect : public ::testing::TestWithParam<DirectCase> {};

TEST_P(PendingFileDirect, EndsWithTheBytesWritten) {
    testing::TempInstallDir dir;
    const AlignedBytes source(64 * kPage);
    InstallFolder folder;
    ASSERT_EQ(folder.open(), InstallError::kOk);
    PendingFile file;
    ASSERT_EQ(folder.beginFile("data/pack.bin", file), InstallError::kOk);
    file.writeThroughToDisk();  // a file system without it writes the ordinary way
    std::string expected;
    for (const Write& w : GetParam().writes) {
        ASSERT_TRUE(file.write(source.data() + w.from, w.size));
        expected.append(reinterpret_cast<const char*>(source.data()) + w.from, w.size);
    }
    ASSERT_EQ(file.commit(1700000000, 0644), InstallError::kOk);
    EXPECT_EQ(dir.read("data/pack.bin"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PendingFileDirect,
    ::testing::Values(DirectCase{"WholePages", {{0, 16 * kPage}, {16 * kPage, 8 * kPage}}},
                      DirectCase{"WholePagesThenAShortTail", {{0, 8 * kPage}, {8 * kPage, 1000}}},
                      DirectCase{"OneWriteWithAShortTail", {{0, 8 * kPage + 123}}},
                      DirectCase{"UnalignedBufferFirst", {{17, 4 * kPage}, {0, 4 * kPage}}},
                      DirectCase{"UnalignedOffsetFirst",
                                 {{0, 100}, {0, 8 * kPage}, {kPage, kPage}}},
                      DirectCase{"AfterTheTailAlignedAgain", {{0, kPage + 5}, {0, 4 * kPage}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quen
