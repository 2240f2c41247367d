// MissingExport.cs - run by the .NET tests against a copy of the simulator build that lacks
// KELPO_GetCANRxLostCount: a call of that extension throws, and the logger must still
// dispose (at once) and its slot open again. Prints one line per step; exit status 0 when
// every step went as it must.
using System;
using System.Threading;
using Quorix.Kelpo;

internal static class MissingExport
{
    private static int Main()
    {
        LoggerId id = Logger.Scan()[0];
        Logger logger = Logger.Open(id);
        try
        {
            logger.LostCount(1);
            Console.WriteLine("LostCount returned: the extension is not missing");
            return 1;
        }
        catch (EntryPointNotFoundException)
        {
            Console.WriteLine("LostCount threw EntryPointNotFoundException");
        }
        Console.WriteLine("firmware {0:X4}", logger.FirmwareVersion());  // the logger still works
        var disposer = new Thread(logger.Dispose);
        disposer.Start();
        if (!disposer.Join(TimeSpan.FromSeconds(5)))
        {
            Console.WriteLine("Dispose did not return");
            Environment.Exit(2);
        }
        Console.WriteLine("disposed");
        using (Logger again = Logger.Open(id))
            Console.WriteLine("opened again in slot {0}", again.Slot);
        return 0;
    }
}
