// Opening and reading the configuration file: a regular file of bounded
// size only, read to its end in lines that are taken whole or said to be
// too long, a UTF-8 byte order mark at its start skipped. What each line
// means is config_load's business; this module says only what it met.
#pragma once

#include <cstddef>

#include "core/config.h"

enum class ConfigOpen {
  kOpened,
  kCannotOpen,  // errno says why
  kNotRegular,  // a directory, a device, a pipe, a socket
  kTooLarge,    // larger than kConfigFileMax
};

// Opens path for config_read_lines into *fd. A pipe or a device is
// refused without waiting for a writer or for data.
ConfigOpen config_file_open(const char* path, int* fd);

enum class ConfigRead {
  kWhole,
  kReadError,  // errno says why
  kTooLarge,   // grew past kConfigFileMax while it was read
};

// Called for each line, with its number from 1: the line without its CR
// bytes and line feed, terminated. A line longer than kConfigLineMax
// comes with too_long set and only its first kConfigLineMax characters.
using ConfigLineHandler = void (*)(const char* line, unsigned number, bool too_long);

// Reads fd to its end (a last line without a line feed included) and
// hands each line to handle; closes nothing.
ConfigRead config_read_lines(int fd, ConfigLineHandler handle);
