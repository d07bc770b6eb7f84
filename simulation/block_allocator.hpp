// Storage for the grid's arrays and message buffers.
//
// Blocks of 2 MiB or more start on a 2 MiB boundary and offer their whole
// 2 MiB pieces to the kernel for transparent huge pages: a sweep over a block
// then walks a few page-table entries per block instead of one per 4 KiB.
// Every block starts on a cache line.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace quor3d {

// `Whole`: a block of 1 MiB or more is rounded up to whole huge pages, for
// the few message buffers, whose pages the transfer between processes pins
// on every message; the arrays keep their exact size.
template <typename T, bool Whole = false>
struct BlockAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = BlockAllocator<U, Whole>;
    };

    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U, Whole>&) noexcept
    {
    }

    static constexpr std::size_t huge_page = std::size_t{2} << 20;
    static constexpr std::size_t line = 64;

    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        const bool huge = bytes >= (Whole ? huge_page / 2 : huge_page);
        const std::size_t align = huge ? huge_page : line;
        const std::size_t size = (bytes + align - 1) / align * align;
        void* p = std::aligned_alloc(align, Whole ? size : (bytes + line - 1) / line * line);
        if (p == nullptr) throw std::bad_alloc();
        // An array offers only its filled huge pages: a partly used one at the
        // end would cost up to 2 MiB per array. Only a hint: where huge pages
        // are off, the block keeps small ones.
        if (huge) (void)madvise(p, Whole ? size : bytes / huge_page * huge_page, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    template <typename U>
    bool operator==(const BlockAllocator<U, Whole>&) const noexcept
    {
        return true;
    }
};

}  // namespace quor3d
