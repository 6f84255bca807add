// Kelo's entry: hands over to the application shell.
#include "app/run.h"

int main(int argc, char** argv) { return kelo::app::runtime_entry(argc, argv); }
