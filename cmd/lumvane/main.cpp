#include <cstdio>
#include <cstring>

#include "build_id.h"

int main(int argc, char** argv) {
  if (argc > 1 && (!strcmp(argv[1], "version") || !strcmp(argv[1], "-v") || !strcmp(argv[1], "--version"))) {
    printf("lumvane %s\n", LUMVANE_BUILD_ID);
    return 0;
  }
  fprintf(stderr, "lumvane: not built yet\n");
  return 1;
}
