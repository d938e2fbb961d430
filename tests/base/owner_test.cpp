// The descriptor owner and the owner of C handles: each handle given back exactly once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/fd.h"
#include "platform/base/owner.h"

namespace vestrel {
namespace {

// fcntl fails with EBADF exactly when the number is not open; another error still means that a
// descriptor is there.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(FdTest, ClosesExactlyOnce) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    c = std::move(c);  // moving onto itself keeps it
    EXPECT_TRUE(isOpen(raw));
  }
  // Meaningful only while nothing opens a file in between, since a closed number is soon handed
  // out again.
  EXPECT_FALSE(isOpen(raw));

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    Fd d(kept);
    // release gives up ownership, so d's destructor leaves the descriptor open for e.
    EXPECT_EQ(d.release(), kept);
  }
  EXPECT_TRUE(isOpen(kept));
  Fd e(kept);
  EXPECT_EQ(e.Close(), 0);
  EXPECT_FALSE(isOpen(kept));
  EXPECT_EQ(e.Close(), 0);  // nothing held any more
}

// A reference-counted C type, and one that can only be freed.
struct Thing {
  int refs = 1;
};
int freed = 0;
// Nulls are counted rather than followed, so the test can report them.
int nullsSeen = 0;
void thingUnref(Thing* t) {
  if (!t) {
    ++nullsSeen;
    return;
  }
  if (--t->refs == 0) ++freed;
}
Thing* thingRef(Thing* t) {
  if (!t)
    ++nullsSeen;
  else
    ++t->refs;
  return t;
}
void thingFree(void* p) {
  if (!p)
    ++nullsSeen;
  else
    ++freed;
}

using CountedThing = Owner<Thing, thingUnref, thingRef>;
using FreedThing = Owner<Thing, thingFree>;

// Without a ref function a copy would mean two owners freeing one handle, so copying must not
// compile.
static_assert(!std::is_copy_constructible_v<FreedThing>);
static_assert(!std::is_copy_assignable_v<FreedThing>);
static_assert(std::is_nothrow_move_constructible_v<FreedThing>);
static_assert(std::is_copy_constructible_v<CountedThing>);

class OwnerTest : public ::testing::Test {
 protected:
  // The counters are globals shared by all tests here, so each starts from zero.
  void SetUp() override { freed = nullsSeen = 0; }
  void TearDown() override { EXPECT_EQ(nullsSeen, 0) << "null given to the C library"; }
};

TEST_F(OwnerTest, FreesOnceWhateverPathTheHandleTakes) {
  Thing t;
  {
    FreedThing a(&t);
    FreedThing b(std::move(a));
    FreedThing c;
    c = std::move(b);
    c = std::move(c);
    EXPECT_EQ(c.get(), &t);
    EXPECT_FALSE(a);
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 1);

  Thing u, v;
  FreedThing d(&u);
  // Replacing the handle frees the old one, u: the count goes from 1 to 2.
  d.reset(&v);
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(d.release(), &v);
  EXPECT_EQ(freed, 2);
  FreedThing none;
  none.reset();
  FreedThing fromNull(nullptr);
  EXPECT_FALSE(fromNull);
}

TEST_F(OwnerTest, CountedHandlesShareReferences) {
  Thing t;  // one reference, ours
  {
    // The constructor takes over the existing reference and adds none, while the copy and Share
    // add one each: 1, 2, 3.
    CountedThing a(&t);
    CountedThing b = a;
    EXPECT_EQ(t.refs, 2);
    CountedThing c = CountedThing::Share(&t);
    EXPECT_EQ(t.refs, 3);
    // c drops one reference to t and takes another, so the count stays at 3.
    c = a;
    c = c;  // assigning an owner to itself keeps the handle alive
    EXPECT_EQ(t.refs, 3);
    EXPECT_EQ(freed, 0);
  }
  // All three owners are gone, and with them the initial reference that a took over.
  EXPECT_EQ(t.refs, 0);
  EXPECT_EQ(freed, 1);

  CountedThing empty;
  CountedThing copy = empty;
  EXPECT_FALSE(copy);
  EXPECT_FALSE(CountedThing::Share(nullptr));
}

}  // namespace
}  // namespace vestrel
