// HeaderTests.cs - the assembly's Native declarations against the public C header: every
// exported function declared, with the header's parameter names, types and result, and the
// C calling convention; no declaration that the header lacks.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using NUnit.Framework;

namespace Quorix.Kelpo.Tests
{
    [TestFixture]
    public class HeaderTests
    {
        private static readonly Dictionary<string, Type> scalars = new Dictionary<string, Type>
        {
            { "int32_t", typeof(int) }, { "uint8_t", typeof(byte) }, { "uint16_t", typeof(ushort) },
            { "uint32_t", typeof(uint) }, { "float", typeof(float) }, { "void", typeof(void) },
        };

        // name -> (result type, parameters as (C type, name)) of every KELPO_API function of the header.
        private static Dictionary<string, Tuple<string, List<Tuple<string, string>>>> Exports()
        {
            string text = File.ReadAllText(BuildPaths.Header);
            text = Regex.Replace(text, @"/\*.*?\*/", " ", RegexOptions.Singleline);
            var exports = new Dictionary<string, Tuple<string, List<Tuple<string, string>>>>();
            foreach (Match m in Regex.Matches(text, @"KELPO_API\s+([^;(]*?)\s*\b(KELPO_\w+)\s*\(([^)]*)\)\s*;"))
            {
                var parameters = new List<Tuple<string, string>>();
                foreach (string p in m.Groups[3].Value.Split(',').Select(p => Regex.Replace(p.Trim(), @"\s+", " ")))
                {
                    if (p == "void")
                        continue;
                    Match pm = Regex.Match(p, @"^(.*?)\s*(\w+)$");
                    parameters.Add(Tuple.Create(pm.Groups[1].Value.Trim(), pm.Groups[2].Value));
                }
                exports[m.Groups[2].Value] = Tuple.Create(m.Groups[1].Value.Trim(), parameters);
            }
            return exports;
        }

        private static Dictionary<string, MethodInfo> Declared() =>
            typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static)
                          .Where(m => m.Name.StartsWith("KELPO_")).ToDictionary(m => m.Name);

        // What a C parameter type must be in C#: a scalar as itself, a pointer as an out parameter
        // of the pointed-to type or an array of it (a const pointer: an input array).
        private static string Problem(string cType, Type type, ParameterInfo parameter)
        {
            bool pointer = cType.EndsWith("*");
            string bare = cType.TrimEnd('*', ' ').Replace("const ", "");
            if (!scalars.ContainsKey(bare))
                return "a C type this check does not know: " + cType;
            Type expected = scalars[bare];
            if (!pointer)
                return type == expected ? null : string.Format("is {0}, the header's {1} is {2}", type, cType, expected);
            if (type.IsArray && type.GetElementType() == expected)
                return cType.StartsWith("const ") == (parameter != null && parameter.IsIn && !parameter.IsOut) ? null
                       : "an array whose direction ([In] or [Out]) is not the header's " + cType;
            if (type.IsByRef && type.GetElementType() == expected && parameter != null && parameter.IsOut)
                return cType.StartsWith("const ") ? "an out parameter for the input " + cType : null;
            return string.Format("is {0}, the header's {1} needs out {2} or {2}[]", type, cType, expected);
        }

        [Test]
        public void EveryExportOfTheHeaderIsDeclaredAsTheHeaderDeclaresIt()
        {
            var exports = Exports();
            Assert.That(exports.Count, Is.GreaterThanOrEqualTo(32), "the header's functions were not found");
            var declared = Declared();
            var problems = new List<string>();
            foreach (var export in exports)
            {
                MethodInfo method;
                if (!declared.TryGetValue(export.Key, out method))
                {
                    problems.Add(export.Key + ": not declared");
                    continue;
                }
                if ((method.Attributes & MethodAttributes.PinvokeImpl) == 0)
                    problems.Add(export.Key + ": not a P/Invoke declaration");
                var import = (DllImportAttribute)method.GetCustomAttributes(typeof(DllImportAttribute), false).FirstOrDefault();
                if (import != null && (import.CallingConvention != CallingConvention.Cdecl || import.Value != Native.Library))
                    problems.Add(export.Key + ": not cdecl from " + Native.Library);
                string result = export.Value.Item1 == "const char *" ? null : Problem(export.Value.Item1, method.ReturnType, null);
                if (export.Value.Item1 == "const char *" && method.ReturnType != typeof(IntPtr))
                    result = "returns " + method.ReturnType + ", a pointer to static text needs IntPtr";
                if (result != null)
                    problems.Add(export.Key + " result: " + result);
                ParameterInfo[] parameters = method.GetParameters();
                var cParameters = export.Value.Item2;
                if (parameters.Length != cParameters.Count)
                {
                    problems.Add(string.Format("{0}: {1} parameters, the header has {2}", export.Key, parameters.Length, cParameters.Count));
                    continue;
                }
                for (int i = 0; i < parameters.Length; i++)
                {
                    if (parameters[i].Name != cParameters[i].Item2)
                        problems.Add(string.Format("{0} parameter {1}: named {2}, the header's is {3}", export.Key, i + 1,
                                                   parameters[i].Name, cParameters[i].Item2));
                    string problem = Problem(cParameters[i].Item1, parameters[i].ParameterType, parameters[i]);
                    if (problem != null)
                        problems.Add(string.Format("{0} parameter {1}: {2}", export.Key, cParameters[i].Item2, problem));
                }
            }
            Assert.IsEmpty(problems, string.Join("\n", problems));
        }

        [Test]
        public void EveryDeclarationIsInTheHeader()
        {
            var exports = Exports();
            var extra = Declared().Keys.Where(name => !exports.ContainsKey(name)).ToList();
            // A declaration ahead of the header is fine only while the library lacks the function too.
            var exported = extra.Where(name => name != "KELPO_WaitCANTxRoom" || Sim.HasTxWait).ToList();
            Assert.IsEmpty(exported, "declared and exported but not in the header: " + string.Join(", ", exported));
            if (extra.Count > 0)
                Assert.Ignore("declared ahead of the header and the library: " + string.Join(", ", extra));
        }
    }
}
