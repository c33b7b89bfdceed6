// Process entry of the desktop program.
#include "desktop_app.hpp"
#include "platform/child_signal.hpp"

int main() {
  korvella::platform::restore_child_signal();
  korvella::desktop::run_desktop_app();
}
