/*
 * Passes the command line to the application, which never returns.
 */
#include "quenautopatch.h"

int main(int argc, char** argv) { theApp.InitInstance(argc, argv); }
