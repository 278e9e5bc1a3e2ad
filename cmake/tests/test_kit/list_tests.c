/* Answers --gtest_list_tests as a GoogleTest program with two cases does, its suite named after
   the program (test names are unique across programs); runs as a pass. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* slash = strrchr(argv[0], '/');
  const char* suite = slash ? slash + 1 : argv[0];
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--gtest_list_tests") == 0) {
      printf("%s.\n  First\n  Second\n", suite);
    }
  }
  return 0;
}
