// KelpoExample.cs - the Quorix.Kelpo assembly in a few lines of C#: list the loggers, open the
// first, read its firmware version and clock, send one frame on port 1 and print what the
// logger receives on either port for five seconds. Against the simulator build (see the
// README), the frame comes back on port 2 beside the simulated logger's own traffic.
//
//   csc KelpoExample.cs -r:Quorix.Kelpo.dll      (Mono: mcs KelpoExample.cs -r:Quorix.Kelpo.dll)
using System;
using System.Diagnostics;
using Quorix.Kelpo;

internal static class KelpoExample
{
    private static int Main()
    {
        try
        {
            Console.WriteLine("library version {0}", Native.KELPO_GetDllVersion());
            var loggers = Logger.Scan();
            foreach (LoggerId id in loggers)
                Console.WriteLine("found logger {0}", id);
            if (loggers.Count == 0)
            {
                Console.Error.WriteLine("KelpoExample: no logger found");
                return 1;
            }
            using (Logger logger = Logger.Open(loggers[0]))
            {
                Console.WriteLine("opened logger {0} in slot {1}", logger.Id, logger.Slot);
                Console.WriteLine("firmware 0x{0:X4}, clock {1:yyyy-MM-dd HH:mm:ss}", logger.FirmwareVersion(),
                                  logger.Clock());
                logger.Send(1, new CanFrame(0x123, new byte[] { 0xDE, 0xAD, 0xBE, 0xEF }));
                Console.WriteLine("sent 123#DEADBEEF on port 1");

                // Receive waits in the library until a frame arrives on either port (port 0)
                // or the time left is up: no polling.
                int received = 0;
                var clock = Stopwatch.StartNew();
                TimeSpan duration = TimeSpan.FromSeconds(5);
                for (TimeSpan left = duration; left > TimeSpan.Zero; left = duration - clock.Elapsed)
                {
                    CanFrame frame = logger.Receive(0, left);
                    if (frame == null)
                        break;
                    Console.WriteLine("{0}  at {1:HH:mm:ss}.{2:D6}", frame, frame.Stamp, frame.SubSecond);
                    received++;
                }
                Console.WriteLine("received {0} frames, lost {1}", received, logger.LostCount(1) + logger.LostCount(2));
            }
            return 0;
        }
        catch (KelpoException failure)
        {
            Console.Error.WriteLine("KelpoExample: {0}", failure.Message);
            return 1;
        }
    }
}
