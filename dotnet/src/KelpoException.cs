// KelpoException.cs - the exception every failing call of the assembly throws: the library's
// result code with the library's own text for it.
using System;
using System.Runtime.InteropServices;

namespace Quorix.Kelpo
{
    /// <summary>
    /// A call into the library failed: <see cref="Code"/> is its result (1 to 255: the logger
    /// refused, with that status byte; 0x10000 + a link code; 0x10100 and up: the library's own
    /// failures) and <see cref="Text"/> the library's words for it (<c>KELPO_GetResultText</c>).
    /// </summary>
    public class KelpoException : Exception
    {
        /// <summary>The library's result code.</summary>
        public int Code { get; }

        /// <summary>The library's text for <see cref="Code"/>.</summary>
        public string Text { get; }

        /// <summary>A failure of <paramref name="what"/> with result <paramref name="code"/>.</summary>
        public KelpoException(string what, int code)
            : this(what, code, TextOf(code))
        {
        }

        private KelpoException(string what, int code, string text)
            : base(string.Format("{0}: {1}, 0x{2:X}", what, text, code))
        {
            Code = code;
            Text = text;
        }

        /// <summary>The library's text for a result, from <c>KELPO_GetResultText</c>; for a library
        /// without that extension, the result in hexadecimal.</summary>
        public static string TextOf(int code)
        {
            try
            {
                return Marshal.PtrToStringAnsi(Native.KELPO_GetResultText(code));
            }
            catch (EntryPointNotFoundException)
            {
                return "result 0x" + code.ToString("X");
            }
        }

        /// <summary>Throws for any result but <see cref="Native.RC_OK"/>.</summary>
        internal static void Check(string what, int code)
        {
            if (code != Native.RC_OK)
                throw new KelpoException(what, code);
        }
    }
}
