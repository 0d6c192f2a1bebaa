#include "engine/base/alloc_audit.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace alloc_audit_test {

namespace {
// Keeps the compiler from eliding a new/delete pair.
int* volatile keep = nullptr;
void churn(int v) {
    keep = new int(v);
    delete keep;
}
}  // namespace

TEST(AllocAudit, CountsAllocationsAndFreesInsideTheScopeOnItsThreadOnly) {
    std::atomic<bool> go{false}, done{false};
    // Another thread allocates all through the scope: none of it may count.
    std::thread other([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 1000; ++i) churn(i);
        done = true;
    });
    AllocAuditTarget target;
    int* volatile mine = nullptr;
    {
        AllocAuditScope scope(&target);
        go = true;
        mine = new int(1);
        int* first = mine;
        mine = new int(2);
        delete first;
        int* nothing = nullptr;
        delete nothing;  // a null release is not counted
        while (!done.load()) std::this_thread::yield();
    }
    other.join();
    EXPECT_EQ(target.events.load(), 3u);
    EXPECT_EQ(target.scopes.load(), 1u);
    churn(0);
    EXPECT_EQ(target.events.load(), 3u);  // nothing counts once the scope is closed
    delete mine;
}

TEST(AllocAudit, NullTargetScopeIsInertAndNestedScopesCountFromTheirOwnStart) {
    {
        AllocAuditScope inert(nullptr);
        churn(1);
        EXPECT_EQ(allocAuditThreadRecord().depth, 0);
    }
    AllocAuditTarget outer, inner;
    {
        AllocAuditScope o(&outer);
        churn(1);
        {
            AllocAuditScope i(&inner);
            churn(2);
        }
    }
    EXPECT_EQ(inner.events.load(), 2u);
    EXPECT_EQ(outer.events.load(), 4u);
    EXPECT_EQ(outer.scopes.load(), 1u);
}

TEST(AllocAudit, ZeroSizeAllocationsAreDistinctAndExhaustionThrows) {
    void* a = ::operator new(0);
    void* b = ::operator new(0);
    EXPECT_NE(a, b);
    ::operator delete(a);
    ::operator delete(b);
    void* aligned = ::operator new(64, std::align_val_t(256));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
    ::operator delete(aligned, std::align_val_t(256));
    std::set_new_handler(nullptr);
    EXPECT_THROW((void)::operator new(static_cast<size_t>(1) << 62), std::bad_alloc);
}

namespace {
// Free bytes the heap holds in its arenas rather than giving back.
size_t heldFree() { return mallinfo2().fordblks; }

// A buffer grown by doubling, as a string that takes in a large message.
void growAndFree(size_t size) {
    std::string text;
    for (size_t at = 0; at < size; at += 64 * 1024) text.resize(at + 64 * 1024, 'x');
}
}  // namespace

// A thread that once grew a buffer of megabytes keeps none of it once the
// buffer is freed, even after a larger block elsewhere (which moves glibc's
// own threshold for giving pages back) came and went.
TEST(GlobalAllocator, FreedLargeBlocksGoBackToTheSystem) {
    char* volatile block = new char[size_t(24) << 20];
    delete[] block;
    const size_t before = heldFree();
    std::thread([] { growAndFree(size_t(8) << 20); }).join();
    EXPECT_LT(heldFree(), before + (size_t(4) << 20)) << "held " << (heldFree() - before) / 1024 << " kB more";
}

}  // namespace alloc_audit_test
