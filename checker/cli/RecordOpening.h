#pragma once

#include "fixity/FixityStore.h"

#include <functional>
#include <memory>
#include <string>

// The store's options for vellark-cli: a stop ends a wait for the record.
FixityStore::Options RecordOptions(const std::function<bool()>& stopped);

// Opens the record only to read it, beside a run that may be writing it, for
// a report of it. A record that does not exist, or cannot be read, is told on
// standard error: null then, and the exit status is 2.
std::unique_ptr<FixityStore> OpenRecordToRead(const std::string& dbPath);
