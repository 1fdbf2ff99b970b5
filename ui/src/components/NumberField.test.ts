import { read_number } from './NumberField';

describe('read_number', () => {
  it.each([
    [' 42 ', {}, { kind: 'number', value: 42 }],
    ['', {}, { kind: 'unset' }],
    ['   ', { whole: true }, { kind: 'unset' }],
    ['0.25', {}, { kind: 'number', value: 0.25 }],
    ['1e3', {}, { kind: 'number', value: 1000 }],
    ['1.5', { whole: true }, { kind: 'refused', text: '1.5 is not a whole number: enter a whole number.' }],
    ['-1', { min: 0 }, { kind: 'refused', text: '-1 is out of range: enter a number of 0 or more.' }],
    // Text that Number() would read but a person did not mean as a number.
    ['0x10', {}, { kind: 'refused', text: '"0x10" is not a number: enter a number, in digits.' }],
    ['Infinity', {}, { kind: 'refused', text: '"Infinity" is not a number: enter a number, in digits.' }],
    ['1e999', {}, { kind: 'refused', text: '"1e999" is not a number: enter a number, in digits.' }],
    ['3,5', {}, { kind: 'refused', text: '"3,5" is not a number: enter a number, in digits.' }],
  ])('reads %o with %o as %o', (text, rules, read) => {
    expect(read_number(text, rules)).toEqual(read);
  });
});
