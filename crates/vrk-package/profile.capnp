# Cycle profile written by the GEMM runner and read back by vrk_package.
# One message per file, unpacked stream framing. Ordinals and types fix the
# wire positions that writers and readers agree on; change neither.
@0xa7e88942f628648f;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("profile_capnp");

enum StepKind {
  exchange @0;
  compute @1;
}

struct ProfileStep {
  localIndex @0 :UInt32;
  phase @1 :UInt32;
  epoch @2 :UInt32;
  operation @3 :Text;
  kind @4 :StepKind;
}

struct CycleSample {
  step @0 :ProfileStep;
  startCycle @1 :UInt32;
  endCycle @2 :UInt32;
}

struct TileProfile {
  physicalTile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct Profile {
  # Only version 1 exists; it stays at the start of the data section so a
  # reader can always check it first.
  schemaVersion @0 :UInt32;
  clockHz @1 :UInt64;
  tiles @2 :List(TileProfile);
}
