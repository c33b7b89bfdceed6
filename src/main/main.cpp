// Process entry of the desktop program.
#include "desktop_app.hpp"

int main() { korvella::desktop::run_desktop_app(); }
