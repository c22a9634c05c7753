// <spawn.h> of the Windows build: its declarations are in lib/platform_windows.h,
// which the build puts in front of every unit.
#pragma once
