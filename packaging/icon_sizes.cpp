// Writes the application icon at the sizes of the hicolor theme, scaled down from the one
// large image, as <out>/<N>x<N>/apps/<name>.png. Runs at build time: the large image is
// the only icon kept in the source tree.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <icon.png> <out dir> <name> <size>...\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!image) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error->message);
    return 1;
  }
  int status = 0;
  for (int i = 4; i < argc && status == 0; ++i) {
    int size = std::atoi(argv[i]);
    if (size <= 0 || size > gdk_pixbuf_get_width(image)) {
      std::fprintf(stderr, "bad size %s\n", argv[i]);
      status = 1;
      break;
    }
    std::string dir =
        std::string(argv[2]) + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
    std::string path = dir + "/" + argv[3] + ".png";
    // Hyper filtering averages every source pixel; cheaper filters alias the thin strokes
    // of the drawing away at the small sizes.
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_HYPER);
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 || !scaled ||
        !gdk_pixbuf_save(scaled, path.c_str(), "png", &error, "compression", "9", nullptr)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error ? error->message : "cannot write");
      status = 1;
    }
    if (scaled) g_object_unref(scaled);
  }
  g_clear_error(&error);
  g_object_unref(image);
  return status;
}
