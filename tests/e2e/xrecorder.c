/* A window that records what is typed into it, for the typing tests.
 *
 *   xrecorder OUTPUT_FILE [TIMES_FILE]
 *
 * Maps a window on $DISPLAY, gives it the keyboard focus, prints "ready"
 * on stdout once it has it, then appends the text of every key press to
 * OUTPUT_FILE as UTF-8: Tab as "\t", Return as "\n". Ctrl+V pastes: the
 * text of the CLIPBOARD selection is appended once its owner has given it.
 * Runs until killed. With TIMES_FILE, each character that arrives also
 * appends a line there with the CLOCK_MONOTONIC time it was read, in
 * nanoseconds (for typer_bench). */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Appends `cp` as UTF-8; returns the bytes written. */
static int PutUtf8(unsigned long cp, char* out) {
  if (cp < 0x80) { out[0] = (char)cp; return 1; }
  if (cp < 0x800) { out[0] = (char)(0xC0 | (cp >> 6)); out[1] = (char)(0x80 | (cp & 0x3F)); return 2; }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (cp >> 18));
  out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

/* The text of one key press. Keysyms that stand for a code point are
 * translated here, since the locale's converter may not reach past U+FFFF. */
static int KeyText(XIC ic, XKeyEvent* ev, char* out, int size) {
  KeySym sym = NoSymbol;
  char latin[8];
  XLookupString(ev, latin, sizeof latin, &sym, NULL);
  if (sym == XK_Tab) { out[0] = '\t'; return 1; }
  if (sym == XK_Return || sym == XK_KP_Enter) { out[0] = '\n'; return 1; }
  if (sym >= 0x01000000 && sym <= 0x0110FFFF) return PutUtf8(sym - 0x01000000, out);
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return PutUtf8(sym, out);
  if (ic != NULL) {
    int status = 0;
    int n = Xutf8LookupString(ic, ev, out, size, &sym, &status);
    if (status == XLookupChars || status == XLookupBoth) return n;
  }
  return 0;
}

/* Appends `n` bytes of UTF-8 text to `out`, and a time line per character
 * to `times`. */
static void Record(FILE* out, FILE* times, const char* text, size_t n) {
  if (times != NULL) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    for (size_t i = 0; i < n; ++i) {
      if (((unsigned char)text[i] & 0xC0) != 0x80) {
        fprintf(times, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
      }
    }
    fflush(times);
  }
  fwrite(text, 1, n, out);
  fflush(out);
}

/* Whether `ev` is Ctrl+V (with or without Shift or Caps Lock). */
static int IsPaste(XKeyEvent* ev) {
  if (!(ev->state & ControlMask)) return 0;
  KeySym sym = XLookupKeysym(ev, 0);
  return sym == XK_v || sym == XK_V;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: xrecorder OUTPUT_FILE [TIMES_FILE]\n");
    return 2;
  }
  FILE* times = argc == 3 ? fopen(argv[2], "ab") : NULL;
  if (argc == 3 && times == NULL) {
    fprintf(stderr, "xrecorder: cannot open %s\n", argv[2]);
    return 1;
  }
  setlocale(LC_ALL, "");
  if (!strstr(setlocale(LC_CTYPE, NULL), "UTF-8")) setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  FILE* out = fopen(argv[1], "ab");
  Display* d = XOpenDisplay(NULL);
  if (out == NULL || d == NULL) {
    fprintf(stderr, "xrecorder: cannot open %s\n", out == NULL ? argv[1] : "the display");
    return 1;
  }
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0xFFFFFF);
  XStoreName(d, w, "xrecorder");
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom pasted = XInternAtom(d, "XRECORDER_PASTE", False);
  XIM im = XOpenIM(d, NULL, NULL, NULL);
  XIC ic = im == NULL ? NULL
                      : XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w,
                                  XNFocusWindow, w, NULL);
  /* Load the keyboard map now, as a program that has been running would
   * have it, rather than on the first key press. */
  XKeysymToKeycode(d, XK_a);
  XMapRaised(d, w);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (XFilterEvent(&ev, None)) continue;
    switch (ev.type) {
      case MapNotify:
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        break;
      case FocusIn:
        printf("ready\n");
        fflush(stdout);
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress: {
        if (IsPaste(&ev.xkey)) {
          XConvertSelection(d, clipboard, utf8, pasted, w, ev.xkey.time);
          break;
        }
        char text[64];
        int n = KeyText(ic, &ev.xkey, text, sizeof text);
        if (n > 0) Record(out, times, text, (size_t)n);
        break;
      }
      case SelectionNotify: {
        if (ev.xselection.property == None) break;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = NULL;
        if (XGetWindowProperty(d, w, pasted, 0, 1 << 22, True, AnyPropertyType, &type, &format, &items, &after,
                               &data) == Success &&
            data != NULL) {
          if (format == 8) Record(out, times, (const char*)data, items);
          XFree(data);
        }
        break;
      }
      default:
        break;
    }
  }
}
