/*
 * Supplies operations with scratch contexts and keeps those contexts equipped alike. An operation
 * acquires a context, sizes its buffers if it inserts, works on it alone and releases it, which
 * also passes on its distance count. The pool keeps its own copy of the distance, modifiers and
 * selection, so a context made late, when all others are lent, matches the rest.
 */
#include "pmtree/pmtree_context.h"

#include <cassert>

#include "foundation/fatal.h"

namespace QEL::Index::PMTree {

// The first call fixes the sizes, so capacity must already cover the larger of the inner and leaf
// nodes; a later, larger value is ignored.
void cPMTreeContext::PrepareForInsertion(cDescriptorMetadata descriptor, std::uint32_t capacity) {
  if (mPrepared) {
    return;
  }
  mRow1.assign(capacity, 0.0);
  mRow2.assign(capacity, 0.0);
  mTaken.assign(capacity, 0);
  mMoved.assign(capacity, 0);
  // Leaves out the 4-byte id: 20 stored bytes give a payload of 16. Sizes below 4 give 0 instead
  // of wrapping around.
  const std::uint32_t payload =
      descriptor.mObjectPersistentSize >= 4 ? descriptor.mObjectPersistentSize - 4 : 0;
  mGroundEntry.mObject.Resize(payload);
  mRoutingEntry1.mObject.Resize(payload);
  mRoutingEntry2.mObject.Resize(payload);
  mDescriptorMetadata = descriptor;
  mCapacity = capacity;
  mPrepared = true;
}

// Null without an index modifier, because MapLevel calls its Inverse untested whenever a selection
// exists. The pointer belongs to mModifiers, so UpdateSelection must follow a change of that list.
const cSPModifier* cPMTreeContext::SelectedModifier() const {
  if (mModifiers.empty() || mModifier == nullptr || mSelectedModifier < 0 ||
      static_cast<std::size_t>(mSelectedModifier) >= mModifiers.size()) {
    return nullptr;
  }
  return mModifiers[static_cast<std::size_t>(mSelectedModifier)].get();
}

cPMTreePoolManager::cPMTreePoolManager(std::int32_t count) {
  assert(count > 0);
  for (std::int32_t i = 0; i < count; ++i) {
    mContexts.push_back(std::make_unique<cPMTreeContext>(i));
  }
  mFree.assign(static_cast<std::size_t>(count), 1);
}

cPMTreePoolManager::~cPMTreePoolManager() = default;

cPMTreeContext* cPMTreePoolManager::Acquire() {
  cScopedLock lock(Mutex(), /*write=*/true);
  const auto count = static_cast<std::int32_t>(mContexts.size());
  // With 4 contexts and the cursor at 2, slots are tried in the order 2, 3, 0, 1; taking slot 0
  // moves the cursor to 1.
  for (std::int32_t i = mCursor; i < mCursor + count; ++i) {
    const std::int32_t slot = i % count;
    if (mFree[static_cast<std::size_t>(slot)] != 0) {
      mFree[static_cast<std::size_t>(slot)] = 0;
      mCursor = (i + 1) % count;
      return mContexts[static_cast<std::size_t>(slot)].get();
    }
  }
  // The new context is marked lent at once. Growing the vector moves only the owning pointers, so
  // contexts already lent stay where they are.
  mContexts.push_back(MakeContext(count));
  mFree.push_back(0);
  mCursor = 0;
  return mContexts.back().get();
}

void cPMTreePoolManager::Release(cPMTreeContext* context) {
  assert(context != nullptr);
  // The count is passed on and cleared before the slot is marked free; afterwards another thread
  // may hold this context and be adding to it.
  if (context->mComputed != 0) {
    assert(mCounter != nullptr && "a tree computes distances only while it is open");
    mCounter->AddDistanceComputations(context->mComputed);
    context->mComputed = 0;
  }
  cScopedLock lock(Mutex(), /*write=*/true);
  mFree[static_cast<std::size_t>(context->mIndex)] = 1;
}

std::int32_t cPMTreePoolManager::Count() const {
  cScopedLock lock(Mutex(), /*write=*/false);
  return static_cast<std::int32_t>(mContexts.size());
}

std::int32_t cPMTreePoolManager::LentCount() const {
  cScopedLock lock(Mutex(), /*write=*/false);
  std::int32_t lent = 0;
  for (const std::uint8_t free : mFree) {
    lent += free == 0 ? 1 : 0;
  }
  return lent;
}

std::unique_ptr<cPMTreeContext> cPMTreePoolManager::MakeContext(std::int32_t index) const {
  auto context = std::make_unique<cPMTreeContext>(index);
  if (mDistance != nullptr) {
    context->mDistance = mDistance->Clone();
  }
  context->mModifier = mModifier;
  context->mModifiers = mModifiers;
  context->mSelectedModifier = mSelectedModifier;
  context->UpdateSelection();
  return context;
}

void cPMTreePoolManager::SetIndexDistances(const iDistance* distance) {
  if (distance == nullptr) {
    Fatal("error - cPMTreePoolManager::SetIndexDistances");
  }
  mDistance = distance->Clone();
  for (auto& context : mContexts) {
    context->mDistance = distance->Clone();
  }
}

void cPMTreePoolManager::SetModifiers(const cSPModifier* modifier,
                                      const cModifierList& modifiers) {
  if (modifier == nullptr || modifiers.empty()) {
    Fatal("error - cPMTreePoolManager::SetModifiers");
  }
  mModifier = modifier->Clone();
  mModifiers.clear();
  for (const auto& element : modifiers) {
    // A null element keeps its place so that later indexes do not shift; selecting it means no
    // conversion.
    mModifiers.push_back(element != nullptr ? cSharedModifier(element->Clone()) : nullptr);
  }
  for (auto& context : mContexts) {
    context->mModifier = mModifier;
    context->mModifiers = mModifiers;
    context->UpdateSelection();
  }
}

void cPMTreePoolManager::SelectModifier(std::int32_t index) {
  if (index < 0) {
    return;
  }
  if (static_cast<std::size_t>(index) < mModifiers.size()) {
    mSelectedModifier = index;
  }
  for (auto& context : mContexts) {
    if (context->mModifiers.size() > static_cast<std::size_t>(index)) {
      context->mSelectedModifier = index;
      context->UpdateSelection();
    }
  }
}

}  // namespace QEL::Index::PMTree
