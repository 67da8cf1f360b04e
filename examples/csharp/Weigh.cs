// Calibrates the weighing pan from reference weights, then reads a PLC
// device's supply voltage, state and weight and prints the weight in grams.
//
//   mono weigh.exe [ADDRESS [PORT]]      (default 127.0.0.1 1502, the simulator's)
//
// Built with FieldLink.cs:  mcs -out:weigh.exe FieldLink.cs Weigh.cs
using System;
using System.Globalization;
using FieldLink;

static class Weigh
{
    static int Main(string[] args)
    {
        string address = args.Length > 0 ? args[0] : "127.0.0.1";
        int port = args.Length > 1 ? int.Parse(args[1], CultureInfo.InvariantCulture) : 1502;

        // Raw weight words read with reference weights (grams) on the pan.
        float[] raw = { 1002, 9161, 17643, 26441, 35556, 44999 };
        float[] grams = { 0, 200, 400, 600, 800, 1000 };
        double[] c = Calibration.Linearize(raw, grams, 2);

        try
        {
            using (Device plc = Device.Plc(address, port))
            {
                plc.Connect();
                ushort vcc = plc.ReadVcc();
                DeviceState state = plc.ReadState();
                ushort weight = plc.ReadWeight();
                Console.WriteLine("supply voltage word {0}", vcc);
                Console.WriteLine("state {0}, value {1}", state.State, state.Value);
                Console.WriteLine(string.Format(CultureInfo.InvariantCulture,
                                                "weight word {0} = {1:F3} g", weight,
                                                Calibration.CalcValue(weight, c)));
            }
            return 0;
        }
        catch (DeviceException e)
        {
            Console.Error.WriteLine("weigh: " + e.Message);
            return 1;
        }
    }
}
