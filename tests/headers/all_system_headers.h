// Every system header of the PublicHeaders tests at once, in an order in
// which they compile beside each other: <jpeglib.h> keeps X11's INT32 only
// when <X11/Xmd.h> came first.
#pragma once

#include <X11/Xmd.h>

#include <X11/Intrinsic.h>
#include <curses.h>
#include <p11-kit/pkcs11.h>

#include <jpeglib.h>
