// DotnetReceiveBench.cs - benchmark of the .NET assembly under Mono against the simulator
// build: frames a second through Logger.Receive beside the C library's own receive loop in
// the same run (each from the start of a feed on another thread to the last frame), and the
// wake latency of Receive (from handing a frame to the logger to Receive returning it).
// Prints one row per bound as the ratio of what it measured to its bound (1.0 or less is
// within); exits 1 when one is exceeded.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Quorix.Kelpo;

internal static class DotnetReceiveBench
{
    private const double RateGoal = 0.5;              // at least half the C library's own rate
    private const double MedianLatencyBound = 0.0002; // seconds
    private const int Ring = 102399 / 42 * 42;        // whole packets of 42 the receive buffer holds

    [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)] private static extern int KELPOSIM_Reset();
    [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)] private static extern int KELPOSIM_Plug(ushort productId, uint serialNumber);
    [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)] private static extern int KELPOSIM_Receive(int id, byte port, byte[] records, uint count);
    [DllImport("kelpo_dotnet_bench", CallingConvention = CallingConvention.Cdecl)] private static extern int KelpoBench_ReceiveC(ushort slot, byte port, int count);

    private static int device;

    private static Logger Plugged()
    {
        KELPOSIM_Reset();
        device = KELPOSIM_Plug(0x0C41, 1);
        return Logger.Open(Logger.Scan().Single());
    }

    // 42 receive records of 8 data bytes, as one packet of the logger.
    private static byte[] Packet()
    {
        var records = new byte[42 * 24];
        for (int i = 0; i < 42; i++)
        {
            BitConverter.GetBytes(0x100u + (uint)i).CopyTo(records, 24 * i);
            records[24 * i + 4] = 8;
        }
        return records;
    }

    // Frames a second that receive() takes while the simulated logger forwards a full buffer's
    // worth on another thread.
    private static double Rate(Func<Logger, int, int> receive)
    {
        using (Logger logger = Plugged())
        {
            byte[] packet = Packet();
            var feeder = new Thread(() =>
            {
                for (int i = 0; i < Ring / 42; i++)
                    KELPOSIM_Receive(device, 2, packet, 42);
            });
            var clock = Stopwatch.StartNew();
            feeder.Start();
            int taken = receive(logger, Ring);
            double seconds = clock.Elapsed.TotalSeconds;
            feeder.Join();
            if (taken != Ring)
                throw new Exception(string.Format("{0} of {1} frames arrived", taken, Ring));
            return Ring / seconds;
        }
    }

    private static int ThroughLogger(Logger logger, int count)
    {
        TimeSpan wait = TimeSpan.FromSeconds(2);
        for (int i = 0; i < count; i++)
            if (logger.Receive(2, wait) == null)
                return i;
        return count;
    }

    private static List<double> Latencies(int samples)
    {
        using (Logger logger = Plugged())
        {
            byte[] record = Packet().Take(24).ToArray();
            var ready = new SemaphoreSlim(0);
            var returned = new long[samples];
            var receiver = new Thread(() =>
            {
                for (int i = 0; i < samples; i++)
                {
                    ready.Release();
                    if (logger.Receive(2, TimeSpan.FromSeconds(2)) == null)
                        throw new Exception("a frame did not arrive");
                    returned[i] = Stopwatch.GetTimestamp();
                }
            });
            receiver.Start();
            var sent = new long[samples];
            for (int i = 0; i < samples; i++)
            {
                ready.Wait();
                Thread.Sleep(2);  // the receiver waits in the library by then
                sent[i] = Stopwatch.GetTimestamp();
                KELPOSIM_Receive(device, 2, record, 1);
            }
            receiver.Join();
            return Enumerable.Range(0, samples).Select(i => (double)(returned[i] - sent[i]) / Stopwatch.Frequency)
                             .OrderBy(x => x).ToList();
        }
    }

    private static int Main()
    {
        ThroughLogger(Plugged(), 0);  // loads the library and compiles the paths before timing
        double c = Rate((logger, count) => KelpoBench_ReceiveC(logger.Slot, 2, count));
        double managed = Rate(ThroughLogger);
        c = Math.Max(c, Rate((logger, count) => KelpoBench_ReceiveC(logger.Slot, 2, count)));
        managed = Math.Max(managed, Rate(ThroughLogger));
        List<double> waits = Latencies(400);
        double median = waits[waits.Count / 2], p99 = waits[waits.Count * 99 / 100];
        var rows = new[]
        {
            Tuple.Create(string.Format("dotnet Receive: {0:N0} frames/s, C {1:N0} ({2:F2} of it)", managed, c, managed / c),
                         RateGoal / (managed / c)),
            Tuple.Create(string.Format("dotnet Receive latency median {0:F3} ms, p99 {1:F3} ms", median * 1e3, p99 * 1e3),
                         median / MedianLatencyBound),
        };
        foreach (var row in rows)
            Console.WriteLine("{0,-66} {1,8:F3}", row.Item1, row.Item2);
        return rows.All(row => row.Item2 <= 1.0) ? 0 : 1;
    }
}
