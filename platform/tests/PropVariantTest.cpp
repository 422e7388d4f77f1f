// Clearing and copying variants: what each type owns is freed or duplicated exactly once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ComRuntime.h"

// A COM object whose references the tests can see.
inline constexpr IID IID_IVariantTestThing = platform::GuidLiteral("{5C0B5C9E-3D43-4C6B-9B0B-6A0E2E0C7A11}");
COM_INTERFACE(IVariantTestThing, IUnknown, IID_IVariantTestThing)
struct IVariantTestThing : IUnknown {};

namespace {

// Adds nothing of its own; it is there to be counted, by its references and among the live COM
// objects.
class Thing final : public platform::ComObject<IVariantTestThing> {};

TEST(PropVariant, CopyAndClearEveryOwningType) {
  // Taken before the block and compared after it, when the objects made inside must all be gone.
  const long live = platform::LiveComObjects();
  {
    ComPtr<IVariantTestThing> thing = platform::MakeCom<Thing>();
    BYTE bytes[] = {9, 8, 7};
    PROPERTYKEY keyBytes = {platform::GuidLiteral("{11111111-2222-3333-4444-555555555555}"), 7};

    struct Case {
      const char* name;
      PROPVARIANT value;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto fill) {
      PROPVARIANT pv;
      PropVariantInit(&pv);
      fill(pv);
      // pv is not cleared here: the stored row holds the same pointers and is the one cleared in
      // the loop below.
      cases.push_back({name, pv});
    };
    add("string", [](PROPVARIANT& pv) { platform::InitPropVariantFromString(u"写真", &pv); });
    add("guid", [](PROPVARIANT& pv) { platform::InitPropVariantFromGuid(GUID{1, 2, 3, {4}}, &pv); });
    add("bytes", [&](PROPVARIANT& pv) {
      pv.vt = VT_VECTOR | VT_UI1;
      pv.caub.cElems = sizeof bytes;
      // Must come from CoTaskMemAlloc, because PropVariantClear frees such memory with the
      // matching CoTaskMemFree; the array on the stack could not be handed over.
      pv.caub.pElems = static_cast<UCHAR*>(CoTaskMemAlloc(sizeof bytes));
      std::memcpy(pv.caub.pElems, bytes, sizeof bytes);
    });
    add("blob", [&](PROPVARIANT& pv) {
      pv.vt = VT_BLOB;
      pv.blob.cbSize = sizeof keyBytes;
      pv.blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(sizeof keyBytes));
      std::memcpy(pv.blob.pBlobData, &keyBytes, sizeof keyBytes);
    });
    add("unknown", [&](PROPVARIANT& pv) {
      pv.vt = VT_UNKNOWN;
      pv.punkVal = thing.get();
      // This reference belongs to the variant. Without it, clearing the variant would release the
      // one that thing still holds.
      thing->AddRef();
    });
    // This row and the two after it own no memory, so they end in the default case of the switch.
    add("ui8", [](PROPVARIANT& pv) { pv.vt = VT_UI8, pv.uhVal.QuadPart = 1ull << 60; });
    add("error", [](PROPVARIANT& pv) { pv.vt = VT_ERROR, pv.scode = E_ACCESSDENIED; });
    add("date", [](PROPVARIANT& pv) { pv.vt = VT_DATE, pv.date = 45000.5; });

    for (Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Left uninitialised on purpose of the call: PropVariantCopy treats its target as pure
      // output and does not free what was there before.
      PROPVARIANT copy;
      ASSERT_EQ(PropVariantCopy(&copy, &c.value), S_OK);
      EXPECT_EQ(copy.vt, c.value.vt);
      // A deep copy: owned memory is not shared; an interface is shared with a reference of its own.
      switch (c.value.vt) {
        case VT_LPWSTR:
          EXPECT_NE(copy.pwszVal, c.value.pwszVal);
          EXPECT_EQ(std::u16string(copy.pwszVal), u"写真");
          break;
        case VT_CLSID:
          EXPECT_NE(copy.puuid, c.value.puuid);
          EXPECT_EQ(*copy.puuid, *c.value.puuid);
          break;
        case VT_VECTOR | VT_UI1:
          EXPECT_NE(copy.caub.pElems, c.value.caub.pElems);
          EXPECT_EQ(std::memcmp(copy.caub.pElems, bytes, sizeof bytes), 0);
          break;
        case VT_BLOB:
          EXPECT_NE(copy.blob.pBlobData, c.value.blob.pBlobData);
          EXPECT_EQ(std::memcmp(copy.blob.pBlobData, &keyBytes, sizeof keyBytes), 0);
          break;
        case VT_UNKNOWN:
          EXPECT_EQ(copy.punkVal, c.value.punkVal);
          break;
        default:
          // Compares the whole structure, unused bytes included. That works because
          // PropVariantInit zeroed the source before one member was set.
          EXPECT_EQ(std::memcmp(&copy, &c.value, sizeof copy), 0);
      }
      ASSERT_EQ(PropVariantClear(&copy), S_OK);
      EXPECT_EQ(copy.vt, VT_EMPTY);
      // Both sides are cleared, so memory shared between copy and source would be freed twice
      // here.
      ASSERT_EQ(PropVariantClear(&c.value), S_OK);
    }
    // Only the test's own reference is left: one AddRef, one Release each time.
    EXPECT_EQ(thing->AddRef(), 2u);
    thing->Release();
  }
  EXPECT_EQ(platform::LiveComObjects(), live);
}

TEST(PropVariant, UnknownTypeIsRefusedAndLeftAlone) {
  PROPVARIANT odd;
  PropVariantInit(&odd);
  odd.vt = VT_BSTR;
  odd.pwszVal = reinterpret_cast<LPWSTR>(0x10);  // must not be freed
  EXPECT_EQ(PropVariantClear(&odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(odd.vt, VT_BSTR);
  PROPVARIANT copy;
  // A valid type is set first, so that VT_EMPTY afterwards shows that a refused copy still resets
  // its target.
  copy.vt = VT_UI4;
  EXPECT_EQ(PropVariantCopy(&copy, &odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(copy.vt, VT_EMPTY);
}

// Source and target are the same variant, so the copy must duplicate the string before it
// overwrites the target, or the text would be lost.
TEST(PropVariant, CopyOntoItselfKeepsTheValue) {
  PROPVARIANT pv;
  platform::InitPropVariantFromString(u"😀.jpg", &pv);
  LPWSTR original = pv.pwszVal;
  ASSERT_EQ(PropVariantCopy(&pv, &pv), S_OK);
  EXPECT_EQ(std::u16string(pv.pwszVal), u"😀.jpg");
  CoTaskMemFree(original);  // the copy replaced it; the caller still owned the original
  PropVariantClear(&pv);
}

TEST(TaskMemory, ReallocAndEmptyBlocks) {
  void* block = CoTaskMemAlloc(0);
  EXPECT_NE(block, nullptr) << "an empty block is still a block";
  block = CoTaskMemRealloc(block, 100);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 100);
  // The block is gone after this call although the result is null, so it must not be freed again.
  EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr) << "realloc to 0 frees";
  // Freeing null is allowed and does nothing.
  CoTaskMemFree(nullptr);
  // An empty text still gets a block of its own, holding just the closing zero; it is not turned
  // into null.
  platform::TaskMemString copy(platform::TaskMemCopy(u""));
  ASSERT_NE(copy.get(), nullptr);
  EXPECT_EQ(copy.get()[0], 0);
}

}  // namespace
