export function describePage(name) {
  return name;
}
