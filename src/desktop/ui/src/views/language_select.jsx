export function LanguageSelect({ languages, value, onChange }) {
  return (
    <select value={value} onChange={(event) => onChange(event.currentTarget.value)}>
      {languages.map(([code, name]) => (
        <option key={code} value={code}>
          {name}
        </option>
      ))}
    </select>
  );
}
