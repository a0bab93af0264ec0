#!/usr/bin/env bash
# Renders the product logo (desktop/bootstrap/ovisk-logo.svg) into the host's icons:
# desktop/host/icons/{32x32.png,128x128.png,128x128@2x.png,icon.ico} and the window icon's pixels
# (32x32.rgba: straight RGBA, rows top to bottom). Run it by hand after the logo changes.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/render.c" <<'C'
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
static GdkPixbuf* render(const char* svg, int size) {
  GError* err = NULL;
  GdkPixbuf* p = gdk_pixbuf_new_from_file_at_scale(svg, size, size, FALSE, &err);
  if (!p) { fprintf(stderr, "%s\n", err->message); return NULL; }
  if (!gdk_pixbuf_get_has_alpha(p)) { GdkPixbuf* a = gdk_pixbuf_add_alpha(p, FALSE, 0, 0, 0); g_object_unref(p); p = a; }
  return p;
}
int main(int argc, char** argv) {
  const char* svg = argv[1]; const char* out = argv[2];
  struct { int size; const char* name; const char* type; } files[] = {
    {32, "32x32.png", "png"}, {128, "128x128.png", "png"}, {256, "128x128@2x.png", "png"}, {256, "icon.ico", "ico"}};
  for (unsigned i = 0; i < sizeof files / sizeof files[0]; ++i) {
    GdkPixbuf* p = render(svg, files[i].size);
    if (!p) return 1;
    char path[4096]; snprintf(path, sizeof path, "%s/%s", out, files[i].name);
    if (!gdk_pixbuf_save(p, path, files[i].type, NULL, NULL)) return 1;
    g_object_unref(p);
  }
  GdkPixbuf* p = render(svg, 32);
  if (!p) return 1;
  char path[4096]; snprintf(path, sizeof path, "%s/32x32.rgba", out);
  FILE* f = fopen(path, "wb");
  const guchar* px = gdk_pixbuf_read_pixels(p);
  for (int y = 0; y < 32; ++y) fwrite(px + y * gdk_pixbuf_get_rowstride(p), 1, 32 * 4, f);
  fclose(f);
  return 0;
}
C
cc -o "$tmp/render" "$tmp/render.c" $(pkg-config --cflags --libs gdk-pixbuf-2.0)
mkdir -p desktop/host/icons
"$tmp/render" desktop/bootstrap/ovisk-logo.svg desktop/host/icons
