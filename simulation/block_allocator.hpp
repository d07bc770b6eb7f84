// Storage for the grid's arrays.
//
// A block of 2 MiB or more starts on a 2 MiB boundary and offers its whole
// 2 MiB pieces to the kernel for transparent huge pages: a sweep over a block
// then walks one page-table entry per 2 MiB instead of one per 4 KiB. The
// partly filled piece at the end keeps small pages, since a huge page there
// would cost up to 2 MiB of memory per array. Every block starts on a cache
// line.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace quor3d {

template <typename T>
struct BlockAllocator {
    using value_type = T;

    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) noexcept
    {
    }

    static constexpr std::size_t huge_page = std::size_t{2} << 20;
    static constexpr std::size_t line = 64;

    T* allocate(std::size_t n)
    {
        // Rounding up to the alignment below must not wrap around.
        if (n > (static_cast<std::size_t>(-1) - huge_page) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        const bool huge = bytes >= huge_page;
        const std::size_t align = huge ? huge_page : line;
        // aligned_alloc wants a whole number of alignments; the part beyond
        // `bytes` is never touched, so it costs address space only.
        void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
        if (p == nullptr) throw std::bad_alloc();
        // Only a hint: where huge pages are off, the block keeps small ones.
        if (huge) (void)madvise(p, bytes / huge_page * huge_page, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    template <typename U>
    bool operator==(const BlockAllocator<U>&) const noexcept
    {
        return true;
    }
};

}  // namespace quor3d
