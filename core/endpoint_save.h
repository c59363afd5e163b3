// End-point XML writers and the save of all channels of an agent.
#pragma once
#include <string>
#include <vector>

#include "core/cmd_entry.h"

// Persistent archive of the working copy, and the working copy it packs.
#define ENDPOINT_ARCHIVE "/etc/config/endpoints/iotcmd.xml.tar.gz"
#define ENDPOINT_WORKING_COPY "/tmp/iotcmd.xml"

// Writes the origin-0 entries of the list to path, then packs the working
// copy into the archive. The file is written to a temporary file beside
// path and renamed over it, and the archive likewise, so a failure never
// destroys what was saved before. With no entry to write the path and
// "/tmp/pelgra_list_status.txt" are removed and the archive still runs.
// Returns 0 when everything was written, -1 on any failure (logged at 1).
int endpoint_xml_save(const char *path, cmd_list list);

// Writes every entry (any origin) but those whose name is empty or
// begins with "IO_"; no removal, no archive. 0, or -1 on failure.
int endpoint_xml_save_no_io(const char *path, cmd_list list);

// Merges the poll lists of all channels (in channel order) into one file
// at path, as endpoint_xml_save does; an end-point that several channels
// loaded from the same file is written once.
int endpoint_save_all(const char *path, const std::vector<cmd_list> &lists);

// The text of one end-point element as the writers put it in the file.
void endpoint_xml_entry_text(const cmd_entry *e, std::string &out);
