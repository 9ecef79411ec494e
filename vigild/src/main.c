/*
 * main.c - entry point of the vigild executable.
 */
#include "vigild.h"

int main(int argc, char *argv[])
{
    return vigild_main(argc, argv);
}
