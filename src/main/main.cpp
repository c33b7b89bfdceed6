// Process entry of the desktop program.
#include "desktop_app.hpp"

int main() { korvella::run_desktop_app(); }
