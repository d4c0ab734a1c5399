#pragma once
// libfuse 2's low-level declarations, for the rooms of the shim that call
// into the library; only the struct layouts and function types are used,
// the library itself is loaded at run time.
#define FUSE_USE_VERSION 26
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <fuse/fuse_lowlevel.h>
