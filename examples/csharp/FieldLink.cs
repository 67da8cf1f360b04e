// SPDX-License-Identifier: MIT
// FieldLink.cs: the fieldlink library for C# hosts. Add this file to the
// project; it needs nothing beyond the base class library.
//
// NativeMethods declares the exports exactly as fieldlink.h does (stdcall,
// entry points by name, 16-bit words as ushort, the handle as IntPtr).
// Device and Calibration are a small layer over them that throws
// DeviceException, with the library's cause of the failure, where an export
// returns -1.
//
// On Windows, build the host for x86: fieldlink.dll is a 32-bit DLL, and a
// 64-bit process cannot load it. The library is named "fieldlink", without
// a suffix: .NET on Windows loads fieldlink.dll, and Mono on Linux
// libfieldlink.so.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace FieldLink
{
    /// <summary>The library's exports, as declared in fieldlink.h.</summary>
    public static class NativeMethods
    {
        public const string Library = "fieldlink";
        const CallingConvention Cc = CallingConvention.StdCall;

        [DllImport(Library, EntryPoint = "CalcValue", CallingConvention = Cc)]
        public static extern double CalcValue(ushort raw, double c0, double c1, double c2,
                                              double c3, double c4);

        [DllImport(Library, EntryPoint = "ConnectDevice", CallingConvention = Cc)]
        public static extern int ConnectDevice(IntPtr handle);

        [DllImport(Library, EntryPoint = "CreatePlcDevice", CallingConvention = Cc,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern IntPtr CreatePlcDevice(string address, int port);

        [DllImport(Library, EntryPoint = "CreateWrDevice", CallingConvention = Cc,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern IntPtr CreateWrDevice(string device, int baud, byte parity,
                                                   int dataBits, int stopBits);

        [DllImport(Library, EntryPoint = "DestroyDevice", CallingConvention = Cc)]
        public static extern int DestroyDevice(IntPtr handle);

        [DllImport(Library, EntryPoint = "Disconnect", CallingConvention = Cc)]
        public static extern int Disconnect(IntPtr handle);

        [DllImport(Library, EntryPoint = "Linearize", CallingConvention = Cc)]
        public static extern int Linearize(float[] x, float[] y, [In, Out] double[] c, int m,
                                           int n);

        [DllImport(Library, EntryPoint = "ReadDatas", CallingConvention = Cc)]
        public static extern int ReadDatas(IntPtr handle, [Out] ushort[] words, ushort count);

        [DllImport(Library, EntryPoint = "ReadState", CallingConvention = Cc)]
        public static extern int ReadState(IntPtr handle, out ushort value, out ushort state);

        [DllImport(Library, EntryPoint = "ReadVcc", CallingConvention = Cc)]
        public static extern int ReadVcc(IntPtr handle, out ushort vcc);

        [DllImport(Library, EntryPoint = "ReadWeight", CallingConvention = Cc)]
        public static extern int ReadWeight(IntPtr handle, out ushort weight);

        [DllImport(Library, EntryPoint = "ResponseState", CallingConvention = Cc)]
        public static extern int ResponseState(IntPtr handle, ushort state);

        [DllImport(Library, EntryPoint = "SendCommands", CallingConvention = Cc)]
        public static extern int SendCommands(IntPtr handle, ushort command, ushort parameter,
                                              uint seconds, uint microseconds);

        [DllImport(Library, EntryPoint = "UploadData", CallingConvention = Cc)]
        public static extern int UploadData(IntPtr handle, [In, Out] ushort[] block, ushort count);

        [DllImport(Library, EntryPoint = "WriteParams", CallingConvention = Cc)]
        public static extern int WriteParams(IntPtr handle, ushort p1, ushort p2, ushort p3,
                                             ushort p4, ushort p5);

        /// <summary>The cause of the calling thread's last failed call: its
        /// code (ErrorCode), and its text in text (size: its capacity; pass
        /// new StringBuilder(ErrorTextSize)).</summary>
        [DllImport(Library, EntryPoint = "GetLastDeviceError", CallingConvention = Cc,
                   CharSet = CharSet.Ansi, BestFitMapping = false)]
        public static extern int GetLastDeviceError(StringBuilder text, int size);

        /// <summary>FIELDLINK_ERROR_TEXT_SIZE: a buffer that always holds
        /// the whole text.</summary>
        public const int ErrorTextSize = 128;
    }

    /// <summary>The codes of GetLastDeviceError (FIELDLINK_ERROR_... of
    /// fieldlink.h). An exception reply is Exception plus its exception
    /// code.</summary>
    public static class ErrorCode
    {
        public const int None = 0;
        public const int InvalidArgument = 1;
        public const int Timeout = 2;
        public const int ConnectionRefused = 3;
        public const int Unreachable = 4;
        public const int NoSuchDevice = 5;
        public const int PermissionDenied = 6;
        public const int LinkBroken = 7;
        public const int BadReply = 8;
        public const int SendFailed = 9;
        public const int FitFailed = 10;
        public const int System = 11;
        public const int Exception = 256;
    }

    /// <summary>A device operation failed: the library returned -1. The
    /// message ends with the library's cause ("no reply within 0.5 s");
    /// Code is its code (ErrorCode), ExceptionCode the Modbus exception code
    /// of an exception reply (0 for any other failure).</summary>
    public sealed class DeviceException : Exception
    {
        public DeviceException(string operation, string device, int code, string cause)
            : base(operation + " failed on the " + device + (cause.Length > 0 ? ": " + cause : ""))
        {
            Operation = operation;
            Device = device;
            Code = code;
            Cause = cause;
        }

        public DeviceException(string operation, string device) : this(operation, device, 0, "") { }

        /// <summary>A DeviceException for the failure that the calling thread
        /// has just seen.</summary>
        public static DeviceException OfLastFailure(string operation, string device)
        {
            var text = new StringBuilder(NativeMethods.ErrorTextSize);
            int code = NativeMethods.GetLastDeviceError(text, text.Capacity);
            return new DeviceException(operation, device, code, text.ToString());
        }

        public string Operation { get; private set; }
        public string Device { get; private set; }
        public int Code { get; private set; }
        public string Cause { get; private set; }
        public int ExceptionCode
        {
            get { return Code > ErrorCode.Exception ? Code - ErrorCode.Exception : 0; }
        }
    }

    /// <summary>The state code (host's numbering: 1 error, 2 idle, 3 settled,
    /// 4 measuring) and the value word of register 2.</summary>
    public struct DeviceState
    {
        public ushort State;
        public ushort Value;
    }

    /// <summary>One device handle: Device.Plc or Device.Wr makes it, Connect
    /// opens its link, Dispose closes the link and frees the handle. A handle
    /// must not be used by two threads at once.</summary>
    public sealed class Device : IDisposable
    {
        IntPtr handle;

        Device(IntPtr handle, string description)
        {
            if (handle == IntPtr.Zero)
                throw DeviceException.OfLastFailure("creating the handle", description);
            this.handle = handle;
            Description = description;
        }

        ~Device() { Free(); }

        /// <summary>A PLC device over Modbus TCP (numeric IPv4 address).</summary>
        public static Device Plc(string address, int port)
        {
            return new Device(NativeMethods.CreatePlcDevice(address, port),
                              "PLC device " + address + ":" + port);
        }

        /// <summary>A Wr device over Modbus RTU on a serial port ("COM3",
        /// "/dev/ttyUSB0"); parity 'N', 'E' or 'O'.</summary>
        public static Device Wr(string port, int baud = 9600, char parity = 'N', int dataBits = 8,
                                int stopBits = 1)
        {
            return new Device(NativeMethods.CreateWrDevice(port, baud, checked((byte)parity),
                                                           dataBits, stopBits),
                              "Wr device " + port);
        }

        public string Description { get; private set; }

        /// <summary>The library's DeviceHandle, for calling NativeMethods
        /// directly (IntPtr.Zero once disposed).</summary>
        public IntPtr Handle { get { return handle; } }

        int Check(int result, string operation)
        {
            if (result < 0) throw DeviceException.OfLastFailure(operation, Description);
            return result;
        }

        public void Connect() { Check(NativeMethods.ConnectDevice(handle), "connecting"); }

        public void Disconnect() { NativeMethods.Disconnect(handle); }

        public ushort ReadVcc()
        {
            ushort vcc;
            Check(NativeMethods.ReadVcc(handle, out vcc), "reading the supply voltage (register 0)");
            return vcc;
        }

        public ushort ReadWeight()
        {
            ushort weight;
            Check(NativeMethods.ReadWeight(handle, out weight), "reading the weight (register 1)");
            return weight;
        }

        public DeviceState ReadState()
        {
            DeviceState s;
            Check(NativeMethods.ReadState(handle, out s.Value, out s.State),
                  "reading the state (registers 0 to 2)");
            return s;
        }

        public ushort[] ReadDatas(ushort count)
        {
            var words = new ushort[Math.Max((int)count, 1)];
            Check(NativeMethods.ReadDatas(handle, words, count),
                  "reading " + count + " registers from register 0");
            Array.Resize(ref words, count);
            return words;
        }

        public void Respond(ushort state)
        {
            Check(NativeMethods.ResponseState(handle, state), "writing the response state (register 2)");
        }

        /// <summary>Writes the upload block; returns it as written: the upload
        /// code in the device's numbering, then the words for registers 3 and
        /// 4 (data2, data1).</summary>
        public ushort[] Upload(ushort code, ushort data1, ushort data2)
        {
            var block = new ushort[] { code, data1, data2 };
            Check(NativeMethods.UploadData(handle, block, 3),
                  "writing the upload block (registers 1, 3 and 4)");
            return block;
        }

        public void WriteParams(ushort p1, ushort p2, ushort p3, ushort p4, ushort p5)
        {
            Check(NativeMethods.WriteParams(handle, p1, p2, p3, p4, p5),
                  "writing the parameters (registers 5 to 9)");
        }

        /// <summary>Sends a command word and waits up to timeoutSeconds for the
        /// reply; command 3 first issues the grain type (command 5).</summary>
        public void SendCommand(ushort command, ushort parameter, double timeoutSeconds = 1.0)
        {
            if (!(timeoutSeconds >= 0 && timeoutSeconds < uint.MaxValue))
                throw new ArgumentOutOfRangeException("timeoutSeconds");
            uint seconds = (uint)Math.Floor(timeoutSeconds);
            uint micros = (uint)Math.Round((timeoutSeconds - seconds) * 1e6);
            if (micros == 1000000) { seconds += 1; micros = 0; }
            Check(NativeMethods.SendCommands(handle, command, parameter, seconds, micros),
                  "sending command " + command + " with parameter " + parameter);
        }

        void Free()
        {
            if (handle == IntPtr.Zero) return;
            NativeMethods.Disconnect(handle);
            NativeMethods.DestroyDevice(handle);
            handle = IntPtr.Zero;
        }

        public void Dispose()
        {
            Free();
            GC.SuppressFinalize(this);
        }
    }

    /// <summary>The calibration polynomial.</summary>
    public static class Calibration
    {
        /// <summary>Least-squares fit of reference values over raw readings, in
        /// single precision: max(degree, 1) + 1 coefficients, constant
        /// first.</summary>
        public static double[] Linearize(float[] raw, float[] reference, int degree)
        {
            if (raw.Length != reference.Length)
                throw new ArgumentException("as many reference values as raw readings");
            var c = new double[Math.Max(degree, 1) + 1];
            if (NativeMethods.Linearize(raw, reference, c, degree, raw.Length) != 1)
                throw new ArgumentException("no polynomial of degree " + degree + " fits these " +
                                            raw.Length + " points");
            return c;
        }

        /// <summary>The polynomial (at most five coefficients) at a raw
        /// reading, in double precision.</summary>
        public static double CalcValue(ushort raw, double[] c)
        {
            if (c.Length > 5) throw new ArgumentException("at most five coefficients (degree 4)");
            var k = new double[5];
            Array.Copy(c, k, c.Length);
            return NativeMethods.CalcValue(raw, k[0], k[1], k[2], k[3], k[4]);
        }
    }
}
