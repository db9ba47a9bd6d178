program FormBinToText;
{ Converts a binary form file (with or without its resource header) to text
  with the Free Pascal classes unit: the tests compare our converter with it. }
{$mode objfpc}{$H+}
uses Classes, SysUtils;
var inp, outp: TFileStream; mem: TMemoryStream; b: byte;
begin
  inp := TFileStream.Create(ParamStr(1), fmOpenRead);
  outp := TFileStream.Create(ParamStr(2), fmCreate);
  mem := TMemoryStream.Create;
  mem.CopyFrom(inp, 0);
  mem.Position := 0;
  mem.ReadBuffer(b, 1);
  mem.Position := 0;
  if b = $FF then mem.ReadResHeader;
  ObjectBinaryToText(mem, outp);
  outp.Free; inp.Free; mem.Free;
end.
