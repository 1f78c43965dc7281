// Tests of the object bridge: bound objects ending once by either way, nested
// and failing construction, owned objects under try regions, the intrusive
// list, restore entries, holders and class-level allocation.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rt/cpp_bridge.h"
#include "rt_fixture.h"

using namespace rt;
using rttest::lastError;
using rttest::region;
using rttest::shownMessages;

namespace {

constexpr ErrorCode kPlain = 0x1130005;
constexpr u32 kCustom = 0x70001;

// Destructors and callbacks log here, and the tests compare the log with an exact list, so a
// missing, doubled or misplaced call shows. It is global: SetUp empties it for each test, and a
// loop over cases has to empty it again itself.
std::vector<std::string> events;

// Takes its argument by value, so the log stays in its real order. It serves where a test fixes
// which objects end but not in which order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Tracked : public BoundObject {
 public:
  explicit Tracked(std::string n) : name(std::move(n)) {}
  ~Tracked() override { events.push_back(name + " dtor"); }
  // The 7 returned for kCustom lets a caller that goes through MEM_Send see that the message
  // reached this object. All other messages go on to BoundObject, whose handling the override
  // would otherwise cut off.
  uptr message(u32 msg, u32 flags, uptr arg) override {
    if (msg == kCustom) {
      events.push_back(name + " custom");
      return 7;
    }
    return BoundObject::message(msg, flags, arg);
  }
  std::string name;
};

// The code of the error just raised in a KEEP region: kept in the buffer, or
// shown at once (internal errors always are).
class CppBridgeTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    events.clear();
    RuntimeTest::SetUp();
  }
  // Used as a balance: a test takes the count before it allocates and expects the same count at
  // the end. A leaked block leaves it too high, a block freed wrongly too low.
  u32 ordinaryBlocks() { return MEM_CountDescendants(MEM_DefaultOwner); }
};

// ---- bound objects --------------------------------------------------------

TEST_F(CppBridgeTest, BoundObjectEndsOnceByDeleteOrByItsOwner) {
  // Both passes must give the same log and the same block count: the destructor runs once whether
  // the delete takes the block along or the owner's end takes the object along.
  for (bool byDelete : {true, false}) {
    SCOPED_TRACE(byDelete ? "delete" : "owner destroyed");
    events.clear();
    // Taken before the owner is allocated, so the owner itself must be gone too before the count
    // matches again.
    u32 base = ordinaryBlocks();
    void* owner = MEM_AllocZero(8);
    Tracked* t = CPP_MakeBoundIn<Tracked>(owner, "T");
    ASSERT_TRUE(t->bound());
    void* blk = t->block();
    EXPECT_EQ(MEM_GetOwner(blk), owner);
    // The object starts 16 bytes into its block, after the word checked next. With the object
    // aligned to 16, as checked below, the block start is too.
    EXPECT_EQ(t->boundOffset(), 16u);
    EXPECT_EQ(*static_cast<u32*>(blk), 16u);  // the block's first word leads to the object
    EXPECT_EQ(reinterpret_cast<uptr>(t) % 16, 0u);
    CPP_NewIn(8, blk);  // a block the object owns goes with it
    EXPECT_EQ(MEM_Send(blk, kCustom, MEM_SEND_SELF, 0), 7u);

    if (byDelete) {
      // The owner outlives this delete, so a descendant count of 0 shows that both the object's
      // block and the block allocated under it are gone. The owner then has to be destroyed
      // separately.
      delete t;
      EXPECT_EQ(MEM_CountDescendants(owner), 0u);
      MEM_Destroy(owner);
    } else {
      MEM_Destroy(owner);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"T custom", "T dtor"}));
    EXPECT_EQ(ordinaryBlocks(), base);
  }
}

TEST_F(CppBridgeTest, BoundObjectOnTheStackIsUnbound) {
  u32 base = ordinaryBlocks();
  // The checksum covers the tree from the root, so an unbound object must leave it as it was,
  // beyond merely keeping the number of blocks. The message call below works all the same, because
  // it goes straight to the object and needs no block.
  u32 sum = MEM_TreeChecksum(MEM_Root);
  {
    Tracked s("S");
    EXPECT_FALSE(s.bound());
    EXPECT_EQ(s.boundOffset(), MEM_SIZE_NONE);
    EXPECT_EQ(s.block(), nullptr);
    EXPECT_EQ(s.message(kCustom, MEM_SEND_SELF, 0), 7u);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"S custom", "S dtor"}));
  EXPECT_EQ(ordinaryBlocks(), base);
  EXPECT_EQ(MEM_TreeChecksum(MEM_Root), sum);
}

// BoundObject as the second base, as the holders of the directory lookup use it.
struct Payload {
  // The virtual destructor and the two u64 fields give this base a size, so in Inner the Tracked
  // part cannot start at the object's own address. Without them the offset check in the nesting
  // test would prove little.
  virtual ~Payload() = default;
  u64 a = 1, b = 2;
};
class Inner : public Payload, public Tracked {
 public:
  explicit Inner(const char* n) : Tracked(n) {}
};

class Outer : public Tracked {
 public:
  // Members are initialized after the base, so this object's Tracked part already exists when
  // `made` is built. The nested construction and the stack object in the body must neither take
  // over this object's block nor be taken for it.
  explicit Outer(Inner* g) : Tracked("outer"), given(g), made(CPP_MakeBound<Inner>("made")) {
    Tracked local("local");  // on the stack while this object is being made
    localBound = local.bound();
  }
  Inner* given;
  Inner* made;
  // Starts as true, the wrong answer, so the test passes only if the constructor body really
  // stored the result for the stack object.
  bool localBound = true;
};

TEST_F(CppBridgeTest, NestedConstructionBindsEveryObjectToItsOwnBlock) {
  u32 base = ordinaryBlocks();
  void* owner = MEM_AllocZero(8);
  OwnerFrame f;
  // While this frame is pushed, CPP_MakeBound without an explicit owner allocates under `owner`.
  // That holds for the call inside Outer's constructor as well, so all three objects become
  // siblings under it. The frame lives on the stack and must be popped before it goes out of
  // scope.
  CPP_FramePush(&f, owner);
  // The shape of `new A(new B)`, with B made inside A's constructor as well.
  Outer* o = CPP_MakeBound<Outer>(CPP_MakeBound<Inner>("given"));
  CPP_FramePop();

  EXPECT_FALSE(o->localBound);
  // Only the stack object has ended so far; a further entry would mean that construction destroyed
  // one of the bound objects.
  EXPECT_EQ(events, (std::vector<std::string>{"local dtor"}));
  // Converting to BoundObject* adjusts the pointer for the two Inner objects, so MEM_FindBlock
  // below is given an address inside the object and must still find the right block.
  BoundObject* all[] = {o, o->given, o->made};
  for (BoundObject* b : all) {
    ASSERT_TRUE(b->bound());
    EXPECT_EQ(MEM_GetOwner(b->block()), owner);
    EXPECT_EQ(MEM_FindBlock(b), b->block());
  }
  EXPECT_NE(o->given->block(), o->made->block());
  // The second base sits after the first base's part of the object.
  EXPECT_EQ(o->made->boundOffset(), 16u + (reinterpret_cast<char*>(static_cast<Tracked*>(o->made)) -
                                           reinterpret_cast<char*>(o->made)));
  // The block knows the object only by its stored offset, so the 7 shows that the offset leads to
  // the BoundObject part and not to the start of Inner. If Tracked lies 24 bytes into Inner, for
  // example, the offset is 16 + 24 = 40.
  EXPECT_EQ(MEM_Send(o->made->block(), kCustom, MEM_SEND_SELF, 0), 7u);

  events.clear();
  MEM_Destroy(owner);
  // The three blocks are siblings, and the order in which their owner ends them is not part of
  // what is checked here, hence the sorting. Each name must still appear exactly once.
  EXPECT_EQ(sorted(events), (std::vector<std::string>{"given dtor", "made dtor", "outer dtor"}));
  EXPECT_EQ(ordinaryBlocks(), base);
}

// A member whose destructor writes into the object's memory: a block freed too
// early shows up under the sanitizers.
struct Probe {
  char bytes[16] = "probe";
  ~Probe() {
    std::memset(bytes, 0, sizeof bytes);
    events.push_back("probe");
  }
};

class Failing : public BoundObject {
 public:
  // `probe` is complete before this body runs. When the raise leaves the constructor, C++ destroys
  // `probe` and the base but does not run ~Failing, so the test expects "probe" alone in the log.
  Failing() {
    // Gives the unfinished object a block of its own, which has to disappear with it for the block
    // count to balance.
    CPP_NewIn(32, block());  // something the half-made object owns
    ERR_Raise(kPlain);
  }
  ~Failing() override { events.push_back("Failing dtor"); }
  Probe probe;
};

TEST_F(CppBridgeTest, AFailingConstructorLeavesNothingAndDestroysOnlyTheFinishedParts) {
  // The block either goes with the region before the throw, or lives under
  // an owner outside the region.
  for (bool underRegion : {true, false}) {
    SCOPED_TRACE(underRegion ? "block under the region" : "block under the default owner");
    events.clear();
    u32 base = ordinaryBlocks();
    Failing* made = nullptr;
    int rc = region(EXC_REPORT_SILENT, [&] {
      made = underRegion ? CPP_MakeBound<Failing>() : CPP_MakeBoundIn<Failing>(MEM_DefaultOwner);
    });
    EXPECT_EQ(rc, 1);
    // The throw leaves before the assignment, so the pointer keeps its initial null.
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"probe"}));
    EXPECT_EQ(ordinaryBlocks(), base);
  }
}

class KillsItsOwner : public Tracked {
 public:
  // Destroys the owner of the very block this object is being built in. The constructor still
  // finishes normally, which makes this a complete object whose destructor must run, unlike
  // Failing.
  explicit KillsItsOwner(void* owner) : Tracked("killer") { MEM_Destroy(owner); }
};

TEST_F(CppBridgeTest, AnObjectWhoseOwnerWentDuringConstructionIsDestroyedAndAbandoned) {
  u32 base = ordinaryBlocks();
  bool after = false;
  int rc = region(EXC_REPORT_SILENT, [&] {
    void* owner = MEM_AllocZero(8);
    // The first `owner` says where the block goes, the second is the constructor's argument. The
    // call must throw instead of returning a pointer to an object that is already gone, so `after`
    // stays false.
    CPP_MakeBoundIn<KillsItsOwner>(owner, owner);
    after = true;
  });
  EXPECT_EQ(rc, 1);
  EXPECT_FALSE(after);
  EXPECT_EQ(events, (std::vector<std::string>{"killer dtor"}));
  EXPECT_EQ(ordinaryBlocks(), base);
}

// ---- owned objects --------------------------------------------------------

class Guard : public OwnedObject, public CppAllocated<Guard> {
 public:
  explicit Guard(std::string n, TryContext* ctx = nullptr) : OwnedObject(ctx), name(std::move(n)) {}
  // The copy is registered as an owned object in its own right and gets released separately. The
  // added apostrophe tells the two apart in the log.
  Guard(const Guard& other) : OwnedObject(other), name(other.name + "'") {}
  ~Guard() override {
    // The release has to happen here, while the object is still a Guard. Once this destructor is
    // done, a virtual call from the base would reach OwnedObject::release and the override's entry
    // would be missing. It also puts "release" ahead of "dtor".
    CPP_OwnedDestroy(this);
    events.push_back(name + " dtor");
  }
  void release() override {
    // Makes a second release do nothing. The base call below ends the alive state, so a later
    // explicit release, region end or destructor logs no further entry.
    if (!alive()) return;
    events.push_back(name + " release");
    OwnedObject::release();
  }
  std::string name;
};

TEST_F(CppBridgeTest, OwnedObjectIsReleasedOnceHoweverItsRegionEnds) {
  struct Case {
    const char* what;
    std::function<void()> work;
    int rc;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"thrown through",
       [] {
         Guard g("G");
         ERR_Raise(kPlain);
       },
       1,
       {"G release", "G dtor"}},
      {"normal end", [] { Guard g("G"); }, 0, {"G release", "G dtor"}},
      {"released first",
       [] {
         Guard g("G");
         g.release();
         // The second call adds no entry, and neither does the destructor's own release after
         // "mark"; only "G dtor" follows.
         g.release();
         events.push_back("mark");
       },
       0,
       {"G release", "mark", "G dtor"}},
      {"copied",
       [] {
         Guard g("G");
         // Locals end in reverse order, so the copy G' is released and destroyed before G.
         Guard c(g);
       },
       0,
       {"G' release", "G' dtor", "G release", "G dtor"}},
      {"as a block, deleted first",
       [] {
         Guard* g = new Guard("H");
         delete g;
         events.push_back("mark");
       },
       0,
       {"H release", "H dtor", "mark"}},
      {"as a block, left to the region", [] { new Guard("H"); }, 0, {"H release"}},
      {"as a block, thrown through",
       [] {
         // No local object holds this Guard, so a throw runs no C++ destructor for it. The region
         // releases it and frees the block, which is why the expected log has "H release" without
         // "H dtor".
         new Guard("H");
         ERR_Raise(kPlain);
       },
       1,
       {"H release"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    u32 base = ordinaryBlocks();
    // The region gives 1 when the work threw and 0 when it ended normally, to be compared with the
    // case's `rc`.
    EXPECT_EQ(region(EXC_REPORT_SILENT, c.work), c.rc);
    EXPECT_EQ(events, c.want);
    EXPECT_EQ(ordinaryBlocks(), base);
  }
}

TEST_F(CppBridgeTest, OwnedObjectUnderAnOuterRegionOutlivesAnInnerThrow) {
  region(EXC_REPORT_SILENT, [] {
    // Read inside the outermost region's work, so it names that region even after two more have
    // been opened within it.
    TryContext* outer = EXC_TopTry;
    region(EXC_REPORT_SILENT, [&] {
      Guard g("G");
      int rc = region(EXC_REPORT_SILENT, [&] {
        Guard inner("I");
        ERR_Raise(kPlain);
      });
      // The throw ended only the innermost region: "I" is released and destroyed, while `g`, which
      // belongs to the middle region, is still alive.
      EXPECT_EQ(rc, 1);
      EXPECT_TRUE(g.alive());
      Guard o("O", outer);  // a named region, not the innermost one
      EXPECT_EQ(MEM_GetOwner(o.block()), EXC_TryBlock(outer));
    });
  });
  // Trace: the inner throw ends I, then the middle work returns normally and its locals end in
  // reverse, O before G. That O belongs to the outer region does not delay it, because its
  // destructor releases it at scope end.
  EXPECT_EQ(events, (std::vector<std::string>{"I release", "I dtor", "O release", "O dtor",
                                              "G release", "G dtor"}));
}

TEST_F(CppBridgeTest, OwnedObjectOutsideAnyRegionIsRefused) {
  TryContext entry;
  // The refusal comes from the base constructor, so the Guard never becomes complete and ~Guard
  // does not run. That is why the log must be empty.
  int rc = EXC_GuardedNoRegion(entry, [] { Guard g("X"); });
  EXPECT_EQ(rc, 1);
  ASSERT_FALSE(shownMessages().empty());
  EXPECT_NE(shownMessages().back().text.find("outside any try region"), std::string::npos);
  EXPECT_TRUE(events.empty());
  EXC_InitRuntime();
}

// ---- class-level allocation, frames ---------------------------------------

struct Plain : CppAllocated<Plain> {
  explicit Plain(bool raise) {
    if (raise) ERR_Raise(kPlain);
  }
  u32 value = 5;
};

TEST_F(CppBridgeTest, ClassLevelNewMakesBlocksOfTheInnermostOwner) {
  u32 base = ordinaryBlocks();
  void* owner = MEM_AllocZero(8);
  OwnerFrame f;
  CPP_FramePush(&f, owner);
  Plain* p = new Plain(false);
  CPP_FramePop();
  // The pop must bring back the frame that was on top before the push, here the bottom one.
  EXPECT_EQ(EXC_TopFrame, &EXC_BottomFrame);
  EXPECT_EQ(MEM_GetOwner(p), owner);
  EXPECT_EQ(p->value, 5u);
  delete p;
  EXPECT_EQ(MEM_CountDescendants(owner), 0u);

  // A failing constructor: the block went with the region, and is not freed
  // a second time.
  EXPECT_EQ(region(EXC_REPORT_SILENT, [] { new Plain(true); }), 1);

  void* q = CPP_NewIn(10, owner);
  std::memset(q, 0xAB, 10);
  // The block may move, so the result has to replace `q`. The checks sit on both sides of the old
  // end: byte 9 is the last one kept, bytes 10 and 99 are the first and last of the new part and
  // must be zero.
  q = CPP_Resize(100, &q);
  EXPECT_EQ(MEM_GetOwner(q), owner);
  EXPECT_EQ(static_cast<u8*>(q)[9], 0xABu);
  EXPECT_EQ(static_cast<u8*>(q)[10], 0u);
  EXPECT_EQ(static_cast<u8*>(q)[99], 0u);
  MEM_Destroy(owner);
  EXPECT_EQ(ordinaryBlocks(), base);
}

TEST_F(CppBridgeTest, FramePopUncoveringALostOwnerThrows) {
  bool after = false;
  int rc = region(EXC_REPORT_SILENT, [&] {
    void* doomed = MEM_AllocZero(8);
    void* other = MEM_AllocZero(8);
    OwnerFrame outer, inner;
    CPP_FramePush(&outer, doomed);
    CPP_FramePush(&inner, other);
    // `doomed` goes while the inner frame covers it, so the pop is what would make a destroyed
    // owner current again. The pop must throw at that point, before a later allocation could use
    // that owner.
    MEM_Destroy(doomed);
    CPP_FramePop();
    after = true;
  });
  EXPECT_EQ(rc, 1);
  EXPECT_FALSE(after);
}

// ---- embedded objects -----------------------------------------------------

class Emb : public EmbeddedObject {
 public:
  explicit Emb(const char* n) : name(n) {}
  Emb(const char* n, Emb& parent) : EmbeddedObject(parent), name(n) {}
  void activate() override { events.push_back(name + " activate"); }
  void destroyed() override { events.push_back(name + " destroyed"); }
  std::string name;
};

TEST_F(CppBridgeTest, EmbeddedObjectsActivateAndEndOnce) {
  // An ordinary block that exists before the embedded objects do. It must still hang under the
  // default owner after they were put into the chain above it and taken out again.
  void* ordinary = MEM_AllocZero(8);
  {
    Emb parent("P");
    Emb child("C", parent);
    // Construction alone logs nothing; this call activates both objects, parent before child.
    CPP_ActivateAll();
    EXPECT_EQ(events, (std::vector<std::string>{"P activate", "C activate"}));
    // Activated objects are global blocks, newest just above the default owner.
    EXPECT_EQ(MEM_GetOwner(MEM_DefaultOwner), child.block());
  }
  // Their C++ end took them out of the chain and left the rest standing.
  void* top = MEM_DefaultOwner;
  while (MEM_GetOwner(top)) top = MEM_GetOwner(top);
  // The walk upward ends at the first block without an owner. It must be the root, or else
  // removing the two objects cut the chain.
  EXPECT_EQ(top, MEM_Root);
  EXPECT_EQ(MEM_GetOwner(ordinary), MEM_DefaultOwner);

  events.clear();
  {
    Emb parent("P");
    Emb child("C", parent);
    // Destroying the parent's block takes the child with it. Both C++ objects are still on the
    // stack, and their destructors run afterwards at the end of the scope; the size check after it
    // shows that they report no second end.
    MEM_Destroy(parent.block());
    EXPECT_EQ(events, (std::vector<std::string>{"P destroyed", "C destroyed"}));
  }
  EXPECT_EQ(events.size(), 2u);
}

// ---- intrusive list -------------------------------------------------------

struct Node : CppListNode {
  explicit Node(char c) : id(c) {}
  char id;
};

// The list's nodes front to back, checking every link on the way.
std::string walk(const CppList& l) {
  // Each node must name this list as its own and point back to the node just visited. After the
  // loop `prev` is the last node, or null for an empty list, and must equal `l.last`.
  std::string s;
  const CppListNode* prev = nullptr;
  for (const CppListNode* n = l.first; n; n = n->next) {
    EXPECT_EQ(n->list, &l);
    EXPECT_EQ(n->prev, prev);
    s += static_cast<const Node*>(n)->id;
    prev = n;
  }
  EXPECT_EQ(l.last, prev);
  return s;
}

// The cases fix the two meanings of a null position: CPP_ListInsert puts the node at the front,
// CPP_ListInsertAfter at the end. With a position given, the node goes directly before or after
// it.
TEST_F(CppBridgeTest, ListOperations) {
  struct Case {
    const char* what;
    std::function<void(CppList&, Node&, Node&, Node&)> ops;
    const char* want;
  };
  std::vector<Case> cases = {
      {"insert into empty",
       [](CppList& l, Node& a, Node&, Node&) { CPP_ListInsert(&l, nullptr, &a); }, "a"},
      {"insert-after into empty",
       [](CppList& l, Node& a, Node&, Node&) { CPP_ListInsertAfter(&l, nullptr, &a); }, "a"},
      {"insert without position goes to the front",
       [](CppList& l, Node& a, Node& b, Node&) {
         CPP_ListInsert(&l, nullptr, &a);
         CPP_ListInsert(&l, nullptr, &b);
       },
       "ba"},
      {"insert before the first",
       [](CppList& l, Node& a, Node& b, Node&) {
         CPP_ListInsert(&l, nullptr, &a);
         CPP_ListInsert(&l, &a, &b);
       },
       "ba"},
      {"insert before a middle node",
       [](CppList& l, Node& a, Node& b, Node& c) {
         CPP_ListInsertAfter(&l, nullptr, &a);
         CPP_ListInsertAfter(&l, nullptr, &c);
         CPP_ListInsert(&l, &c, &b);
       },
       "abc"},
      {"insert-after without position goes to the end",
       [](CppList& l, Node& a, Node& b, Node&) {
         CPP_ListInsertAfter(&l, nullptr, &a);
         CPP_ListInsertAfter(&l, nullptr, &b);
       },
       "ab"},
      {"insert after the last",
       [](CppList& l, Node& a, Node& b, Node&) {
         CPP_ListInsert(&l, nullptr, &a);
         CPP_ListInsertAfter(&l, &a, &b);
       },
       "ab"},
      {"insert after a middle node",
       [](CppList& l, Node& a, Node& b, Node& c) {
         CPP_ListInsertAfter(&l, nullptr, &a);
         CPP_ListInsertAfter(&l, nullptr, &c);
         CPP_ListInsertAfter(&l, &a, &b);
       },
       "abc"},
      {"remove the middle, the first, the last",
       [](CppList& l, Node& a, Node& b, Node& c) {
         CPP_ListInsertAfter(&l, nullptr, &a);
         CPP_ListInsertAfter(&l, nullptr, &b);
         CPP_ListInsertAfter(&l, nullptr, &c);
         // Remove hands back the node it took off. Taking the middle, then the first, then the
         // only remaining node covers the updates of the neighbours' links, of `first` and of
         // `last`.
         EXPECT_EQ(CPP_ListRemove(&l, &b), &b);
         EXPECT_EQ(walk(l), "ac");
         CPP_ListRemove(&l, &a);
         EXPECT_EQ(walk(l), "c");
         CPP_ListRemove(&l, &c);
       },
       ""},
      {"a node's end takes it off",
       [](CppList& l, Node& a, Node&, Node& c) {
         CPP_ListInsertAfter(&l, nullptr, &a);
         {
           // `d` is linked between a and c when its scope ends, so its destructor has to join the
           // two; the final walk gives "ac".
           Node d('d');
           CPP_ListInsertAfter(&l, nullptr, &d);
           CPP_ListInsertAfter(&l, nullptr, &c);
           EXPECT_EQ(walk(l), "adc");
         }
       },
       "ac"},
      {"clear",
       [](CppList& l, Node& a, Node& b, Node& c) {
         CPP_ListInsertAfter(&l, nullptr, &a);
         CPP_ListInsertAfter(&l, nullptr, &b);
         CPP_ListInsertAfter(&l, nullptr, &c);
         CPP_ListClear(&l);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CppList l;
    Node a('a'), b('b'), n('c');
    // `c` is the case here, so the third node, whose id is 'c', is called `n` and passed as the
    // last argument.
    c.ops(l, a, b, n);
    EXPECT_EQ(walk(l), c.want);
    // A node that is off the list must have null neighbours as well, so no stale link into the
    // list remains.
    for (Node* x : {&a, &b, &n}) {
      if (!x->list) {
        EXPECT_EQ(x->next, nullptr);
        EXPECT_EQ(x->prev, nullptr);
      }
    }
    if (!*c.want) {
      EXPECT_EQ(l.first, nullptr);
      for (Node* x : {&a, &b, &n}) EXPECT_EQ(x->list, nullptr);
    }
    CPP_ListClear(&l);
  }
}

TEST_F(CppBridgeTest, ListMisuseRaisesAndLeavesTheListsAlone) {
  CppList l, other;
  Node a('a'), b('b'), x('x'), y('y');
  CPP_ListInsertAfter(&l, nullptr, &a);
  CPP_ListInsertAfter(&l, nullptr, &b);
  CPP_ListInsertAfter(&other, nullptr, &x);
  std::vector<std::function<void()>> misuses = {
      [&] { CPP_ListInsert(&l, nullptr, &x); },  // x is on another list
      [&] { CPP_ListInsertAfter(&l, &a, &b); },  // b is on this list already
      [&] { CPP_ListInsert(&other, &a, &y); },   // the position is on another list
      [&] { CPP_ListRemove(&other, &a); },       // a is not on `other`
  };
  // All the misuses run on the same two lists, so each must be refused before any link changes.
  // Otherwise the walks below would fail here and in the rounds that follow.
  for (size_t i = 0; i < misuses.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(region(EXC_REPORT_KEEP, misuses[i]), 1);
    EXPECT_EQ(lastError(), CPP_ERR_LIST_MISUSE);
    EXPECT_EQ(walk(l), "ab");
    EXPECT_EQ(walk(other), "x");
  }
  CPP_ListClear(&l);
  CPP_ListClear(&other);
}

// ---- restore entries ------------------------------------------------------

TEST_F(CppBridgeTest, RestoreEntriesAreWrittenBackByAThrowAndByDone) {
  u32 outerVar = 1, a = 2, b = 3;
  // The entries are declared outside the region because the throw works on them and `ea` is used
  // again afterwards; inside the lambda they would be gone by then.
  RestoreEntry outer, ea, eb;
  CPP_RestoreInit(&outer, &outerVar);
  outerVar = 100;
  int rc = region(EXC_REPORT_SILENT, [&] {
    CPP_RestoreInit(&ea, &a);
    a = 20;
    CPP_RestoreInit(&eb, &b);
    b = 30;
    // The entry holds the value from before the change, 3, while `b` is already 30.
    EXPECT_EQ(CPP_RestoreSaved(&eb), 3u);
    ERR_Raise(kPlain);
  });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 3u);
  // The entry made before the region stays.
  EXPECT_EQ(EXC_RestoreList, &outer);
  EXPECT_EQ(outerVar, 100u);
  // An entry the throw wrote back is left alone by a late Done.
  a = 21;
  // Writing back a second time would turn 21 into the saved 2, so an entry that has been dealt
  // with must be recognized as such.
  CPP_RestoreDone(&ea);
  EXPECT_EQ(a, 21u);

  // Out of order: each entry is unlinked where it stands.
  u32 x = 5;
  RestoreEntry ex;
  CPP_RestoreInit(&ex, &x);
  x = 50;
  // `outer` is the older entry and `ex` the head of the list. Ending `outer` first restores
  // outerVar to 1 but must leave `ex` linked and x at 50 until its own turn.
  CPP_RestoreDone(&outer);
  EXPECT_EQ(outerVar, 1u);
  EXPECT_EQ(EXC_RestoreList, &ex);
  CPP_RestoreDone(&ex);
  EXPECT_EQ(x, 5u);
  EXPECT_EQ(EXC_RestoreList, nullptr);
}

// ---- typed values and holders ---------------------------------------------

TEST_F(CppBridgeTest, TypedValueBlocksAndHoldersCloneAndFree) {
  u32 base = ordinaryBlocks();
  {
    TypedValueHolder h;
    i32 n = -7;
    CPP_TypedValue(&h, TYP_INTEGER, &n);
    EXPECT_EQ(h.header()->type, TYP_INTEGER);
    EXPECT_EQ(h.header()->length, 4u);
    EXPECT_EQ(std::memcmp(h.value(), &n, 4), 0);
    // 4 bytes of header and 4 of Integer make 8.
    EXPECT_EQ(MEM_Size(h.block), 8u);

    CPP_TypedValue(&h, TYP_TEXT, "abc");  // replaces the Integer block
    EXPECT_EQ(ordinaryBlocks(), base + 1);
    EXPECT_EQ(h.header()->type, TYP_TEXT);
    // The length of a text counts its terminator: "abc" gives 4.
    EXPECT_EQ(h.header()->length, 4u);
    EXPECT_STREQ(static_cast<const char*>(h.value()), "abc");

    TypedValueHolder c(h);
    EXPECT_NE(c.block, h.block);
    EXPECT_EQ(MEM_Size(c.block), MEM_Size(h.block));
    EXPECT_EQ(std::memcmp(c.block, h.block, MEM_Size(h.block)), 0);
    TypedValueHolder d;
    CPP_TypedValueCopy(&d, &c);
    CPP_TypedValueCopy(&d, &h);  // the earlier clone goes
    // Self-assignment must not free the block before cloning it. After it h, c and d hold one
    // block each, hence base + 3.
    d = d;
    EXPECT_EQ(ordinaryBlocks(), base + 3);
    CPP_TypedValueFree(&c);
    EXPECT_EQ(c.block, nullptr);
    EXPECT_EQ(ordinaryBlocks(), base + 2);

    TextHolder t;
    // The block is allocated by hand and handed to the holder, which from then on has to free it.
    // The zero fill also ends the text copied in next.
    t.block = MEM_AllocZero(CPP_TEXT_HOLDER_SIZE);
    std::strcpy(static_cast<char*>(t.block), "entries");
    TextHolder u;
    CPP_TextHolderCopy(&u, &t);
    EXPECT_NE(u.block, t.block);
    EXPECT_EQ(MEM_Size(u.block), CPP_TEXT_HOLDER_SIZE);
    EXPECT_STREQ(static_cast<char*>(u.block), "entries");
    CPP_TextHolderFree(&t);
  }
  EXPECT_EQ(ordinaryBlocks(), base);

  // A holder on the stack that a throw passes: its block went with the
  // region, and the holder does not free it again.
  EXPECT_EQ(region(EXC_REPORT_SILENT,
                   [] {
                     TypedValueHolder h;
                     CPP_TypedValue(&h, TYP_TEXT, "gone");
                     ERR_Raise(kPlain);
                   }),
            1);
  EXPECT_EQ(ordinaryBlocks(), base);
}

TEST_F(CppBridgeTest, TypedValueRefusesWhatItCannotHold) {
  // With its terminator this text takes 70001 bytes, more than the 65535 a value may have.
  std::string huge(70000, 'x');
  struct Case {
    const char* what;
    TypeCode type;
    const void* value;
    ErrorCode code;
  };
  const Case cases[] = {
      {"type without a known size", 0x8C00, "x", TYP_ERR_NO_METHOD},
      {"text without a value", TYP_TEXT, nullptr, CPP_ERR_NO_VALUE},
      {"integer without a value", TYP_INTEGER, nullptr, CPP_ERR_NO_VALUE},
      {"value over 65535 bytes", TYP_TEXT, huge.c_str(), CPP_ERR_VALUE_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TypedValueHolder h;
    i32 keep = 9;
    // The holder starts with a valid Integer, made before the region opens. A refused call must
    // check its arguments before it lets go of the old block, so the same pointer has to be there
    // afterwards.
    CPP_TypedValue(&h, TYP_INTEGER, &keep);
    void* before = h.block;
    EXPECT_EQ(region(EXC_REPORT_KEEP, [&] { CPP_TypedValue(&h, c.type, c.value); }), 1);
    EXPECT_EQ(lastError(), c.code);
    EXPECT_EQ(h.block, before);  // the held value is untouched
  }
}

}  // namespace
