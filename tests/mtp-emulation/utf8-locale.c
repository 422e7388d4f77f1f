/* Loaded into QEMU: puts it in a UTF-8 locale, so the emulated device converts non-ASCII names
 * instead of failing on them. */
#include <locale.h>

__attribute__((constructor)) static void UseUtf8Locale(void) { setlocale(LC_ALL, "C.UTF-8"); }
