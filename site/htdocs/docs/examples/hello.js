// A static script file: the listing shows it with the script icon.
document.title = "hello from halbek";
