// The C face of the library: each export is a few lines over the C++ inside,
// and no exception gets past it.
#include <memory>
#include <new>

#include "calibration/calibration.h"
#include "device/device.h"
#include "device/operations.h"
#include "device/rtu_link.h"
#include "device/tcp_link.h"
#include "failure/failure.h"
#include "fieldlink.h"

namespace {

namespace failure = fieldlink::failure;
using fieldlink::device::Device;

Device* device_of(DeviceHandle handle) { return reinterpret_cast<Device*>(handle); }

// A handle over `link`, or null when the link could not be made.
DeviceHandle handle_over(std::unique_ptr<fieldlink::device::Link> link) {
  if (!link) return nullptr;
  return reinterpret_cast<DeviceHandle>(new Device(std::move(link)));
}

// Runs `body`; anything thrown becomes `failed`.
template <typename Result, typename Body>
Result guarded(Result failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    failure::note({.code = failure::Code::system, .what = "out of memory"});
  } catch (...) {
    failure::note({.code = failure::Code::system, .what = "an unexpected internal failure"});
  }
  return failed;
}

// An export that can fail: the cause noted while `body` runs becomes the
// thread's last failure when the result is -1 (or null).
template <typename Result, typename Body>
Result failing_as(Result failed, Body&& body) noexcept {
  failure::begin();
  const Result result = guarded(failed, body);
  if (result == failed) failure::fail();
  return result;
}

// A device operation: -1 for a null handle, before anything else happens.
template <typename Body>
int on_device(DeviceHandle handle, Body&& body) noexcept {
  return failing_as(-1, [&] {
    if (handle == nullptr) return fieldlink::device::refused("null handle");
    return body(*device_of(handle));
  });
}

// A handle made by `make`, or null with the cause noted: the creating
// function refuses `arguments` unless something more precise was noted.
template <typename Make>
DeviceHandle created(const char* arguments, Make&& make) noexcept {
  return failing_as<DeviceHandle>(nullptr, [&] {
    DeviceHandle handle = handle_over(make());
    if (handle == nullptr && failure::noted().code == failure::Code::none)
      failure::note_invalid(arguments);
    return handle;
  });
}

// Why Linearize refused its arguments, or null when it took them and the
// fit itself could not be computed.
const char* refused_fit_arguments(const float* x, const float* y, const double* c, int m, int n) {
  if (x == nullptr || y == nullptr || c == nullptr) return "null pointer";
  if (n < 1) return "fewer than 1 point";
  if (m < 0) return "negative degree";
  return nullptr;
}

}  // namespace

extern "C" {

DeviceHandle FIELDLINK_CALL CreatePlcDevice(const char* address, int port) {
  return created("the address is not 1 to 15 characters",
                 [&] { return fieldlink::device::TcpLink::create(address, port); });
}

DeviceHandle FIELDLINK_CALL CreateWrDevice(const char* device, int baud, char parity, int data_bits,
                                           int stop_bits) {
  return created("serial device name, baud rate or parity", [&] {
    return fieldlink::device::RtuLink::create(device, baud, parity, data_bits, stop_bits);
  });
}

int FIELDLINK_CALL ConnectDevice(DeviceHandle handle) {
  return on_device(handle, [](Device& d) { return d.connect(); });
}

int FIELDLINK_CALL Disconnect(DeviceHandle handle) {
  guarded(0, [&] {
    if (handle != nullptr) device_of(handle)->disconnect();
    return 0;
  });
  return 1;
}

int FIELDLINK_CALL DestroyDevice(DeviceHandle handle) {
  guarded(0, [&] {
    delete device_of(handle);
    return 0;
  });
  return 1;
}

int FIELDLINK_CALL ReadVcc(DeviceHandle handle, unsigned short* vcc) {
  return on_device(handle, [&](Device& d) { return fieldlink::device::read_vcc(d, vcc); });
}

int FIELDLINK_CALL ReadWeight(DeviceHandle handle, unsigned short* weight) {
  return on_device(handle, [&](Device& d) { return fieldlink::device::read_weight(d, weight); });
}

int FIELDLINK_CALL ReadDatas(DeviceHandle handle, unsigned short* words, unsigned short count) {
  return on_device(handle,
                   [&](Device& d) { return fieldlink::device::read_datas(d, words, count); });
}

int FIELDLINK_CALL ReadState(DeviceHandle handle, unsigned short* value, unsigned short* state) {
  return on_device(handle,
                   [&](Device& d) { return fieldlink::device::read_state(d, value, state); });
}

int FIELDLINK_CALL ResponseState(DeviceHandle handle, unsigned short state) {
  return on_device(handle, [&](Device& d) { return fieldlink::device::response_state(d, state); });
}

int FIELDLINK_CALL UploadData(DeviceHandle handle, unsigned short* block, unsigned short count) {
  return on_device(handle,
                   [&](Device& d) { return fieldlink::device::upload_data(d, block, count); });
}

int FIELDLINK_CALL WriteParams(DeviceHandle handle, unsigned short p1, unsigned short p2,
                               unsigned short p3, unsigned short p4, unsigned short p5) {
  return on_device(handle, [&](Device& d) {
    const std::uint16_t params[5] = {p1, p2, p3, p4, p5};
    return fieldlink::device::write_params(d, params);
  });
}

int FIELDLINK_CALL SendCommands(DeviceHandle handle, unsigned short command,
                                unsigned short parameter, unsigned int seconds,
                                unsigned int microseconds) {
  return on_device(handle, [&](Device& d) {
    return fieldlink::device::send_commands(d, command, parameter, {seconds, microseconds});
  });
}

int FIELDLINK_CALL Linearize(const float* x, const float* y, double* c, int m, int n) {
  return failing_as(-1, [&] {
    const int rc = fieldlink::calibration::linearize(x, y, c, m, n);
    if (rc >= 0) return rc;
    if (const char* which = refused_fit_arguments(x, y, c, m, n)) {
      failure::note_invalid(which);
    } else {
      failure::note({.code = failure::Code::fit_failed,
                     .what = "the fit cannot be computed",
                     .detail = "too few distinct abscissae, or a coefficient not finite"});
    }
    return rc;
  });
}

double FIELDLINK_CALL CalcValue(unsigned short raw, double c0, double c1, double c2, double c3,
                                double c4) {
  return fieldlink::calibration::calc_value(raw, c0, c1, c2, c3, c4);
}

int FIELDLINK_CALL GetLastDeviceError(char* text, int size) {
  const failure::Cause& last = failure::last();
  if (text != nullptr && size > 0)
    failure::write_text(last, {text, static_cast<std::size_t>(size)});
  return last.number();
}

}  // extern "C"
