// The two character properties of ICU that the program asks for, with ICU's
// own names, from ICU's common library opened on first use. Linked outright,
// that library and its 30 MB of data are loaded and relocated at every start
// of the program, though only the history's word splitting reads them.
// Without the library, ASCII keeps its properties and every other character
// reads as unassigned.
#include <dlfcn.h>
#include <unicode/uchar.h>

namespace {

#define LV_TEXT(x) #x
#define LV_NAME(x) LV_TEXT(x)  // the versioned name the header renames x to

struct Icu {
  UChar32 (*toLower)(UChar32);
  int8_t (*charType)(UChar32);
};

const Icu& library() {
  static const Icu i = [] {
    Icu i{};
    void* lib = dlopen("libicuuc.so." LV_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
    if (lib) {
      i.toLower = reinterpret_cast<UChar32 (*)(UChar32)>(dlsym(lib, LV_NAME(u_tolower)));
      i.charType = reinterpret_cast<int8_t (*)(UChar32)>(dlsym(lib, LV_NAME(u_charType)));
    }
    return i;
  }();
  return i;
}

}  // namespace

U_CAPI UChar32 U_EXPORT2 u_tolower(UChar32 c) {
  if (const Icu& i = library(); i.toLower) return i.toLower(c);
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

U_CAPI int8_t U_EXPORT2 u_charType(UChar32 c) {
  if (const Icu& i = library(); i.charType) return i.charType(c);
  if (c >= 'a' && c <= 'z') return U_LOWERCASE_LETTER;
  if (c >= 'A' && c <= 'Z') return U_UPPERCASE_LETTER;
  if (c >= '0' && c <= '9') return U_DECIMAL_DIGIT_NUMBER;
  return U_UNASSIGNED;
}
