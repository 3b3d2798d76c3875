// Stands in for the window in the installer's test: a program that runs until it is ended, as the
// window does while the user has it open, so its image is in use when an update comes.
#include <windows.h>

int main() {
  ::Sleep(INFINITE);
  return 0;
}
