// The end-point XML file reader.
#pragma once
#include <cstddef>

#include "core/cmd_entry.h"

// Appends one entry per end-point element of the file to list, each with
// the given origin; port_filter is the owning channel (255 all, 0 all but
// RTU/ASCII, N only SERIAL "portN"). Returns the number of end-points that
// passed the filter; 0 for a null list, an empty path or a file that
// cannot be opened.
int endpoint_xml_load(const char *path, cmd_list list, int origin, int port_filter);

// The same reader over bytes in memory.
int endpoint_xml_load_buffer(const char *data, size_t n, cmd_list list, int origin, int port_filter);

// Start-up load of an agent channel: the main file (origin 0), then the
// second file (origin 1), both through the channel's port filter. Either
// path may be null or empty. Returns the total count.
int endpoint_files_load(cmd_list list, const char *main_path, const char *second_path, int port_filter);
