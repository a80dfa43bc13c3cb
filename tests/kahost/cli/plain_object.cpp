// Compiled to a relocatable object file (.o) only, never linked: a file a
// user may hand kahost as a module by mistake.
int plainObjectValue = 1;
