// Writes a zip holding one file as a stored (uncompressed) entry, streamed from the
// file by libzip: the package upload of the capture benchmark.
//   zip_gen OUT.zip ENTRY-NAME SOURCE-FILE
#include <zip.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zip_gen OUT.zip ENTRY-NAME SOURCE-FILE\n");
    return 2;
  }
  int err = 0;
  zip_t* za = zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    std::fprintf(stderr, "zip_gen: cannot create %s (libzip error %d)\n", argv[1], err);
    return 1;
  }
  zip_source_t* src = zip_source_file(za, argv[3], 0, -1);
  zip_int64_t idx = src ? zip_file_add(za, argv[2], src, ZIP_FL_OVERWRITE) : -1;
  if (idx < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) != 0) {
    std::fprintf(stderr, "zip_gen: %s\n", zip_strerror(za));
    zip_discard(za);
    return 1;
  }
  if (zip_close(za) != 0) {
    std::fprintf(stderr, "zip_gen: %s\n", zip_strerror(za));
    return 1;
  }
  return 0;
}
