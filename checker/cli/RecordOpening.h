#pragma once

#include "fixity/FixityStore.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The store's options for vellark-cli: a stop ends a wait for the record, and
// a record many machines share keeps this run's rows under `machine`.
FixityStore::Options RecordOptions(const std::function<bool()>& stopped, const std::string& machine = {});

// Opens the record only to read it, beside a run that may be writing it, for
// a report of it, as `machine` (the host name when empty) sees it in a record
// many machines share. A record that does not exist, or cannot be read, is
// told on standard error: null then, and the exit status is 2.
std::unique_ptr<FixityStore> OpenRecordToRead(const std::string& dbPath, const std::string& machine = {});

// "vellark-cli: database 'LOCATION' TEXT", any password in the location
// taken out; `text` reads on from the name, as FixityStoreError's do.
std::string RecordComplaintText(const std::string& location, const std::string& text);
void ComplainOfRecord(const std::string& location, const std::string& text);

// A --manifest or --runs of a record many machines share reads one machine's
// rows, and names it on standard error. A machine with no rows there (a name
// mistyped, or another host's) is said to have none, beside the machines the
// record holds, and the status is 1: false then, and nothing is to be read.
// A record of one machine's reads as it is: true.
class ExitStatus;
bool ReadsRowsOfMachine(const FixityStore& store, const std::string& dbPath, const std::string& machine,
                        ExitStatus& status);

// The runs of that machine alone in a record many machines share; all of
// them in a record of one machine's.
std::vector<RunRecord> RunsOfMachine(std::vector<RunRecord> runs, const std::string& dbPath,
                                     const std::string& machine);

// This host's name, the default name of its machine.
std::string HostName();

// The user this process runs as, by name (its number where it has none).
std::string UserName();

// The row of a run this host begins now, as `machine`, with `options` as given.
RunRecord RunOfThisHost(const std::string& machine, const std::string& options);

// "holds machine 'M', last run by host 'H', not this one": the start of the
// refusal of a run under another host's machine name (OtherHostOfMachine).
std::string MachineOfAnotherHost(const std::string& machine, const std::string& otherHost);

// What tells this host from another of the same name: its machine id
// (/etc/machine-id), or its name where it has none.
std::string HostIdentity();

// In a record many hosts share, a machine name is one host's: a name typed
// wrong, or another host's, must not mix two machines' files. The host that
// last ran `machine` when it was another than `hostId`'s; none when this host
// may write under the name, and always in a record of one machine's.
// A machine's or host's name in quotes as the notes show a path: read from
// a record, it may hold any bytes.
std::string QuotedName(std::string_view name);

std::optional<std::string> OtherHostOfMachine(const FixityStore& store, const std::string& dbPath,
                                              const std::string& machine, const std::string& hostId);
