// The korvane service process. It takes no arguments: its settings are Korvane.conf in the
// current directory and the KORVANE_... environment variables.
#include "service/core/korvane_main.h"

int main() {
  return korvane::RunKorvaneService();
}
