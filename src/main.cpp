#include "lib/startup.hpp"

int main() { drav_desktop_lib::run(); }
