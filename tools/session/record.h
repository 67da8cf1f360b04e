// The record of a calibration session, kept in one folder:
//
//   points.csv        the points taken, as `fieldlink calibrate FILE` reads them
//   coeffs.txt        the coefficients as --coeffs takes them
//   calibration.json  the whole result, stamped
//   plot.svg          the picture
//   report.html       all of it on one self-contained page (the picture inside)
//
// Each file is stamped with the date, the device, the degree and the
// tolerance. The folder appears whole or not at all: it is written under
// another name and renamed at the end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "calibration.h"

namespace fieldlink::cli {

struct RecordStamp {
  std::string date;    // UTC, 2024-05-01T09:30:00Z
  std::string device;  // "PLC device at 127.0.0.1:1502"
  std::string unit;    // of the references
  std::optional<double> tolerance;
  std::string choice;  // how the degree was chosen, for people (may be empty)
};

// Now, as RecordStamp::date has it.
std::string utc_now();

// The folder a session's record goes to unless it is named: in the current
// folder, named by the date and the device, for example
// calibration-20240501-093000-PLC-127.0.0.1-1502 for "PLC device at
// 127.0.0.1:1502" or calibration-20240501-093000-Wr-dev-ttyUSB0.
std::string default_record_folder(const std::string& date, const std::string& device);

// Throws UsageError when `folder` exists and is not an empty folder: a
// record is never written over.
void check_record_folder(const std::string& folder);

// One file of a record: its name in the folder and what it holds.
struct RecordFile {
  std::string name;
  std::string text;
};

// The record's files, in the order above; `json` is calibration.json's text.
std::vector<RecordFile> record_files(const Calibration& calibration, const RecordStamp& stamp,
                                     const std::string& json);

// Writes the folder of record_files(); `json` is calibration.json's text.
// Throws Failure.
void write_record(const std::string& folder, const Calibration& calibration,
                  const RecordStamp& stamp, const std::string& json);

}  // namespace fieldlink::cli
