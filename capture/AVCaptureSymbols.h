#pragma once
// Run-time lookup of functions the capture library does not link against: the symbol tables of
// the ELF images loaded into the process are searched directly, exported symbols first, then the
// image file's local symbols. The cursor queries of the window server are reached this way; where
// the server offers none, each query answers its fallback.
#include <cstdint>

// Address of `name` in the first loaded image whose path matches the basic regular expression
// `pattern` (the main program's path is that of /proc/self/exe); 0 when not found.
uintptr_t FindImageSymbol(const char *pattern, const char *name);

// 1 (visible) unless the window server answers otherwise.
int CursorIsVisible();
// Whether the window server paints the cursor into the pixels it hands out.
int CursorIsDrawnInFramebuffer();
bool ScoreboardCursorDrawn();
int CursorVisibleDefault();
